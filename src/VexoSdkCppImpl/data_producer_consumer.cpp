/*
 * Passes received data buffers from a producing thread to a consuming one through a queue limited
 * by bytes. Produce runs the receive operation, whose callbacks append buffers and report the
 * submission; ConsumeLoop takes entries out in order and delivers them with the lock released. The
 * queue, its byte count and the state are guarded by mutex_, while wake_ announces data and state
 * changes and room_ announces freed space. The state moves forward from Created, through
 * TransfersSubmitted if submission is reported, to Done, after which the consumer empties the
 * queue and returns.
 */
#include "vexo_impl/data_producer_consumer_impl.hpp"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "vexo_base/exception_text.hpp"
#include "vexo_log/log.hpp"

namespace vexo_impl {

// The object must be owned by a shared_ptr, because Produce calls shared_from_this.
std::shared_ptr<IDataProducerConsumer> IDataProducerConsumer::Create(std::size_t queuedBytesLimit,
                                                                     std::chrono::milliseconds roomWaitLimit) {
    return std::make_shared<DataProducerConsumerImpl>(queuedBytesLimit, roomWaitLimit);
}

// Runs receive on the calling thread and returns its result. A failure is kept, not thrown at
// once, so that Done is published before the caller sees the exception.
std::size_t DataProducerConsumerImpl::Produce(ReceiveOperation receive) {
    vexo::log::SetThreadName("Producer");
    VEXO_LOG_SCOPE(vexo::log::kVerbosityInfo, "Acquisition");
    VEXO_LOG_INFO("Starting acquisition.");

    std::size_t received = 0;
    std::exception_ptr failure;
    try {
        // Fails with std::bad_weak_ptr when no shared_ptr owns this object.
        auto self = shared_from_this();
        vexo_usbdev::DataStreamBase::ReceiveCallbacks callbacks;
        // Each callback holds a shared pointer to this object, so it stays alive as long as the
        // stream keeps the callbacks.
        callbacks.OnDataCallback = [self](vexo::DataBuffer buffer, int size) {
            self->EmplaceDataAndNotifyConsumer(std::move(buffer), size);
        };
        callbacks.OnSubmittedCallback = [self] { self->SetRunningStateAndNotifyConsumers(); };
        received = receive(std::move(callbacks));
    } catch (const std::exception& e) {
        VEXO_LOG_ERROR("Unhandled exception: {}", e.what());
        failure = std::current_exception();
    } catch (...) {
        VEXO_LOG_ERROR("Unhandled exception.");
        failure = std::current_exception();
    }
    // On every path, so that the consumer drains and returns and the device model's wait
    // for the submission ends.
    SetDoneStateAndNotifyConsumers();
    if (failure) std::rethrow_exception(failure);
    VEXO_LOG_INFO("Acquisition finished.");
    return received;
}

template <typename Deliver>
std::size_t DataProducerConsumerImpl::ConsumeLoop(Deliver&& deliver) {
    VEXO_LOG_SCOPE(vexo::log::kVerbosityInfo, "Pipeline");
    VEXO_LOG_INFO("Starting pipeline.");
    std::size_t total = 0;
    {
        std::unique_lock lock(mutex_);
        while (true) {
            WaitUntilProducerFinishedOrHasSomeDataLocked(lock);
            while (!queue_.empty()) {
                Entry entry = DequeueDataLocked();
                const int size = entry.size;
                // Delivery runs unlocked, so the producer can queue more data while a slow handler
                // works.
                lock.unlock();
                room_.notify_one();
                try {
                    deliver(entry);
                } catch (const std::exception& e) {
                    VEXO_LOG_ERROR("Unhandled exception: {}", e.what());
                    // A failed delivery is recorded and the loop goes on, so one bad buffer does
                    // not stop the acquisition.
                    failures_.Record(e.what());
                } catch (...) {
                    VEXO_LOG_ERROR("Unhandled exception.");
                    failures_.Record(vexo::kUnknownException);
                }
                // Whatever the handler did not take goes back to the stream's allocator here.
                entry.buffer.reset();
                lock.lock();
                // Counts bytes taken from the queue, including those whose delivery failed. Zero
                // or negative sizes still reach the handler but add nothing.
                if (size > 0) total += static_cast<std::size_t>(size);
            }
            // Tested with the lock held and the queue just seen empty, so entries queued before
            // Done are delivered first.
            if (state_ == State::Done) break;
        }
    }
    VEXO_LOG_INFO("Pipeline finished.");
    return total;
}

// Gives the buffer's ownership to the handler. A null handler throws for each entry inside the
// loop, so the queue still drains and the producer is not held up.
std::size_t DataProducerConsumerImpl::ConsumeTpx3(std::shared_ptr<vexo_pipeline::ITpx3DataHandler> handler) {
    return ConsumeLoop([&handler](Entry& entry) {
        if (!handler) throw std::invalid_argument("No data handler");
        handler->OnData(std::move(entry.buffer), entry.size);
    });
}

// The handler gets a raw pointer valid only during OnData; the loop keeps ownership and releases
// the buffer afterwards.
std::size_t DataProducerConsumerImpl::ConsumeTpx1(std::shared_ptr<vexo_pipeline::ITpx1DataHandler> handler) {
    return ConsumeLoop([&handler](Entry& entry) {
        if (!handler) throw std::invalid_argument("No data handler");
        handler->OnData(entry.buffer.get(), entry.size);
    });
}

// Done also ends this wait, so an acquisition that fails before submitting does not block the
// caller.
void DataProducerConsumerImpl::WaitUntilProducerSubmitTransfers() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return state_ != State::Created; });
}

vexo::FailureSummary DataProducerConsumerImpl::GetConsumerFailures() const { return failures_.Summary(); }

void DataProducerConsumerImpl::StopWaitingForRoom() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that a producer about to sleep cannot miss it. From then on
        // buffers are queued regardless of the limit.
        noWaiting_ = true;
    }
    room_.notify_all();
}

void DataProducerConsumerImpl::EmplaceDataAndNotifyConsumer(vexo::DataBuffer buffer, int size) {
    const std::size_t bytes = size > 0 ? static_cast<std::size_t>(size) : 0;
    {
        std::unique_lock lock(mutex_);
        // The result is ignored on purpose: after roomWaitLimit_ the buffer is queued over the
        // limit, not dropped. An empty queue accepts a buffer of any size, or one larger than the
        // limit would always wait. With a limit of 100 and 80 queued, 20 bytes fit and 30 wait.
        room_.wait_for(lock, roomWaitLimit_, [&] {
            return noWaiting_ || queue_.empty() || queuedBytes_ + bytes <= queuedBytesLimit_;
        });
        queue_.push_back(Entry{std::move(buffer), size});
        queuedBytes_ += bytes;
    }
    // All waiters: the device model may be waiting for the submission on the same condition,
    // and waking only it would leave the consumer asleep with data queued.
    wake_.notify_all();
}

void DataProducerConsumerImpl::SetRunningStateAndNotifyConsumers() {
    {
        std::lock_guard lock(mutex_);
        // A late notice must not take a finished acquisition back to running.
        if (state_ == State::Created) state_ = State::TransfersSubmitted;
    }
    wake_.notify_all();
}

void DataProducerConsumerImpl::SetDoneStateAndNotifyConsumers() {
    {
        std::lock_guard lock(mutex_);
        state_ = State::Done;
    }
    wake_.notify_all();
}

void DataProducerConsumerImpl::WaitUntilProducerFinishedOrHasSomeDataLocked(std::unique_lock<std::mutex>& lock) {
    wake_.wait(lock, [this] { return state_ == State::Done || !queue_.empty(); });
}

// Needs the mutex held and a queue that is not empty. It subtracts by the same rule as the
// producer adds, so queuedBytes_ is 0 again once the queue is empty.
DataProducerConsumerImpl::Entry DataProducerConsumerImpl::DequeueDataLocked() {
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= entry.size > 0 ? static_cast<std::size_t>(entry.size) : 0;
    return entry;
}

}  // namespace vexo_impl

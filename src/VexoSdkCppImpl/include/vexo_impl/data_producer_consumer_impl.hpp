// The producer and consumer of one acquisition, as the library builds them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "vexo_impl/data_producer_consumer.hpp"

namespace vexo_impl {

// Must be owned by a std::shared_ptr (see Create): the stream's callbacks keep the object
// alive, so a completion that arrives after the acquisition ended still finds it.
class DataProducerConsumerImpl final : public IDataProducerConsumer,
                                       public std::enable_shared_from_this<DataProducerConsumerImpl> {
public:
    explicit DataProducerConsumerImpl(std::size_t queuedBytesLimit = kQueuedBytesLimit,
                                      std::chrono::milliseconds roomWaitLimit = kRoomWaitLimit)
        : queuedBytesLimit_(queuedBytesLimit), roomWaitLimit_(roomWaitLimit) {}

    std::size_t Produce(ReceiveOperation receive) override;
    std::size_t ConsumeTpx1(std::shared_ptr<vexo_pipeline::ITpx1DataHandler> handler) override;
    std::size_t ConsumeTpx3(std::shared_ptr<vexo_pipeline::ITpx3DataHandler> handler) override;
    void WaitUntilProducerSubmitTransfers() override;
    vexo::FailureSummary GetConsumerFailures() const override;
    void StopWaitingForRoom() override;

private:
    struct Entry {
        vexo::DataBuffer buffer;
        int size;
    };

    enum class State : std::uint8_t { Created = 0, TransfersSubmitted = 1, Done = 2 };

    // Called on the thread that completes transfers. Waits while the queue is full, which
    // holds back the next completions and so the stream's resubmissions: the device waits
    // for the host instead of the host queueing without bound. Never drops a buffer.
    void EmplaceDataAndNotifyConsumer(vexo::DataBuffer buffer, int size);
    void SetRunningStateAndNotifyConsumers();
    void SetDoneStateAndNotifyConsumers();
    void WaitUntilProducerFinishedOrHasSomeDataLocked(std::unique_lock<std::mutex>& lock);
    Entry DequeueDataLocked();

    // `deliver` hands one entry to the handler; returns the bytes consumed.
    template <typename Deliver>
    std::size_t ConsumeLoop(Deliver&& deliver);

    // The one lock of this object; never held while a handler runs.
    mutable std::mutex mutex_;
    std::condition_variable wake_;  // new data or a state change
    std::condition_variable room_;  // the consumer took a buffer, or waiting was called off
    std::deque<Entry> queue_;       // guarded by mutex_, first in first out
    std::size_t queuedBytes_ = 0;   // guarded by mutex_: the sizes of the buffers in queue_
    bool noWaiting_ = false;        // guarded by mutex_: StopWaitingForRoom was called
    State state_ = State::Created;  // guarded by mutex_
    const std::size_t queuedBytesLimit_;
    const std::chrono::milliseconds roomWaitLimit_;

    vexo::FailureLog failures_;  // locks itself
};

}  // namespace vexo_impl

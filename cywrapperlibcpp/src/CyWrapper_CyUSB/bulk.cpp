#include "cywrapper/bulk.hpp"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cywrapper/errors.hpp"
#include "vexo_log/log.hpp"

namespace cywrapper {
namespace cyusb {

// Owns one libusb transfer.
class usb_transfer_wrapper {
public:
    explicit usb_transfer_wrapper(libusb_transfer* t) noexcept : t_(t) {}
    ~usb_transfer_wrapper() {
        if (t_ != nullptr) libusb_free_transfer(t_);
    }
    usb_transfer_wrapper(usb_transfer_wrapper&& o) noexcept : t_(std::exchange(o.t_, nullptr)) {}
    usb_transfer_wrapper& operator=(usb_transfer_wrapper&& o) noexcept {
        std::swap(t_, o.t_);
        return *this;
    }
    libusb_transfer* get() const noexcept { return t_; }

private:
    libusb_transfer* t_;
};

}  // namespace cyusb

namespace impl::cyusb::detail {

using ::cywrapper::cyusb::BulkEndPoint;
using ::cywrapper::cyusb::usb_transfer_wrapper;

struct XferResult {
    uint64_t transferred = 0;
    double seconds = 0;
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return static_cast<double>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()) /
           1e9;
}

// The blocking loop: one transfer after the other, the caller's thread waiting for each. The
// transfers are asynchronous ones in the endpoint's slot: they complete on the Context's event
// thread (the only thread that handles libusb events) and Abort() on the endpoint cancels them.
class BulkXferBlockingImpl {
public:
    BulkXferBlockingImpl(BulkEndPoint& ep, IDataBuffer& buffer, uint32_t transfer_size)
        : ep_(ep), buffer_(buffer), transfer_size_(transfer_size) {}

    // One transfer; false when the reading is over.
    bool Transfer(unsigned timeout) {
        auto [data, length] = buffer_.GetNext(static_cast<int>(transfer_size_));
        if (data == nullptr) {
            VEXO_LOG_DEBUG("NULL");
            return false;
        }
        const bool last = length == 0 || static_cast<uint32_t>(length) < transfer_size_;
        if (length == 0)
            VEXO_LOG_DEBUG("{:p}%{:d} - ZLP", static_cast<const void*>(data), length);
        else
            VEXO_LOG_DEBUG("{:p}%{:d}", static_cast<const void*>(data), length);

        requested_ += static_cast<uint64_t>(length);
        int status = 0;
        int done = 0;
        try {
            buffer_.OnSubmitted();
            std::tie(status, done) = ep_.TransferOnce(data, length, timeout, [&](libusb_transfer* t) {
                libusb_fill_bulk_transfer(t, ep_.Handle(), ep_.Address(), data, length, nullptr, nullptr, timeout);
            });
        } catch (...) {
            // Not submitted (the notice failed, the device is gone, no memory): the buffer
            // comes back unused.
            buffer_.Discard({data, length});
            throw;
        }
        VEXO_LOG_DEBUG("Bulk transfer completed({:p}%{:d}, *{:d}, {:d}ms): {:d}", static_cast<const void*>(data),
                       length, done, timeout, status);
        if (status != LIBUSB_TRANSFER_COMPLETED) {
            // A timed-out or cancelled transfer keeps the bytes that arrived; a stalled or failed
            // one hands its buffer back empty.
            const Mapped failure = MapTransferStatus(status);
            const bool keeps_bytes = failure.kind == ErrorKind::Timeout || failure.kind == ErrorKind::Cancelled;
            if (keeps_bytes && done > 0) {
                transferred_ += static_cast<uint64_t>(done);
                buffer_.Commit({data, done});
            } else {
                buffer_.Discard({data, length});
            }
            Raise(failure, static_cast<long long>(requested_), static_cast<long long>(transferred_));
        }
        transferred_ += static_cast<uint64_t>(done);
        buffer_.Commit({data, done});
        if (last) return false;
        if (static_cast<uint32_t>(done) >= static_cast<uint32_t>(length)) return true;
        return !buffer_.AbortRequested();
    }

    uint64_t Transferred() const { return transferred_; }

private:
    BulkEndPoint& ep_;
    IDataBuffer& buffer_;
    uint64_t requested_ = 0;
    uint64_t transferred_ = 0;
    uint32_t transfer_size_;
};

// The queued engine. Lock order: submission mutex before transfer-set mutex. Buffer calls
// made with a lock held: GetNext and Discard in Resubmit (both), Discard at the end of Submit
// (submission mutex). The provider therefore must not call AbortPipe from those.
// Nothing the provider throws on the event thread may unwind into libusb: it is kept, ends the
// exchange like a failed transfer, and is rethrown to the waiting caller.
class BulkXferNonBlockingImpl final : public ICancellation,
                                      public std::enable_shared_from_this<BulkXferNonBlockingImpl> {
public:
    BulkXferNonBlockingImpl(BulkEndPoint& ep, IDataBuffer& buffer) : ep_(ep), buffer_(buffer) {}
    ~BulkXferNonBlockingImpl() = default;

    void Allocate(unsigned count) {
        std::lock_guard lock(set_mutex_);
        set_.reserve(count);
        for (unsigned i = 0; i < count; ++i) {
            libusb_transfer* t = libusb_alloc_transfer(0);
            if (t == nullptr) RaiseLibUsbError(LIBUSB_ERROR_NO_MEM);
            set_.emplace_back(t);
            libusb_fill_bulk_transfer(t, ep_.Handle(), ep_.Address(), nullptr, 0, &OnTransferEvent, this, 0);
        }
    }

    void Fill(unsigned packets) {
        transfer_size_ = packets * static_cast<uint32_t>(ep_.MaxPacketSize());
        std::vector<libusb_transfer*> transfers = Snapshot();
        std::size_t filled = 0;
        for (libusb_transfer* t : transfers) {
            unsigned char* data = nullptr;
            int length = 0;
            try {
                std::tie(data, length) = buffer_.GetNext(static_cast<int>(transfer_size_));
            } catch (...) {
                // Nothing is in flight yet: the buffers handed out so far come back unused.
                std::exception_ptr error = std::current_exception();
                for (std::size_t i = filled; i-- > 0;) DiscardKeepingFirst(transfers[i], error);
                std::lock_guard lock(set_mutex_);
                set_.clear();
                std::rethrow_exception(error);
            }
            if (data == nullptr) {
                exhausted_ = true;
                break;
            }
            t->buffer = data;
            t->length = length;
            ++filled;
            if (length == 0 || static_cast<uint32_t>(length) < transfer_size_) {
                exhausted_ = true;
                break;
            }
        }
        std::lock_guard lock(set_mutex_);
        set_.erase(set_.begin() + static_cast<std::ptrdiff_t>(filled), set_.end());
    }

    void Submit(unsigned timeout) {
        timeout_ = timeout;
        std::unique_lock submission(submission_mutex_);
        const std::vector<libusb_transfer*> transfers = Snapshot();
        std::size_t submitted = 0;
        int failure = 0;
        for (libusb_transfer* t : transfers) {
            // The run state is checked and the transfer submitted under the set mutex, so a
            // Cancel either finds this transfer in flight or stops the loop before it.
            std::lock_guard lock(set_mutex_);
            if (run_state_.load() != 1) break;
            t->timeout = timeout;
            t->flags = 0;
            const int rc = libusb_submit_transfer(t);
            VEXO_LOG_DEBUG("Bulk transfer submit done ({:p}%{:d}, {:#04x}, {:d}ms, ={:p}):{:s}",
                           static_cast<const void*>(t->buffer), t->length, t->flags, timeout,
                           static_cast<const void*>(t), libusb_strerror(rc));
            if (rc != 0) {
                failure = rc;
                break;
            }
            in_flight_.push_back(t);
            submitted_ += static_cast<uint64_t>(t->length);
            ++submitted;
        }

        // Hand back what was never submitted, newest first.
        std::vector<usb_transfer_wrapper> unused;
        {
            std::lock_guard lock(set_mutex_);
            for (std::size_t i = submitted; i < transfers.size(); ++i) {
                auto it = FindLocked(transfers[i]);
                if (it != set_.end()) {
                    unused.push_back(std::move(*it));
                    set_.erase(it);
                }
            }
        }
        std::exception_ptr discard_error;
        for (auto it = unused.rbegin(); it != unused.rend(); ++it) DiscardKeepingFirst(it->get(), discard_error);
        unused.clear();
        if (discard_error) {
            submission.unlock();
            Fail(discard_error);
            WaitForAll();
            std::rethrow_exception(discard_error);
        }

        if (failure == LIBUSB_ERROR_NO_MEM && submitted > 0) {
            // usbfs reports its spent buffer budget this way; run with what fits.
            VEXO_LOG_DEBUG("Running with {} of {} bulk transfers", submitted, transfers.size());
            failure = 0;
        }
        if (failure != 0) {
            // Never free a transfer libusb may still complete: cancel and wait for them first.
            {
                std::lock_guard lock(set_mutex_);
                run_state_.store(-1);
                CancelAllLocked();
            }
            // Completions waiting to resubmit need the submission mutex to see the stop.
            submission.unlock();
            WaitForAll();
            RaiseLibUsbError(failure);
        }
        if (exhausted_) {
            // The provider has given its last buffer: completions must not ask for more.
            int running = 1;
            run_state_.compare_exchange_strong(running, 0);
        }
    }

    void HandleCompletion() {
        WaitForAll();
        VEXO_LOG_DEBUG("Transfer completed ({:d}):{:d}", transferred_, final_status_.load());
        if (provider_error_) std::rethrow_exception(provider_error_);
        ThrowExceptionWhenBadStatus();
    }

    // Ends the exchange on the caller's side after a failure there (the submission notice
    // threw, say): cancels what is in flight and returns once every transfer has completed, so
    // that none of them completes into a buffer or provider that is about to go.
    void Stop() noexcept {
        {
            std::lock_guard lock(set_mutex_);
            run_state_.store(-1);
            CancelAllLocked();
        }
        WaitForAll();
    }

    void Cancel() override {
        std::lock_guard lock(set_mutex_);
        int running = 1;
        if (run_state_.compare_exchange_strong(running, -1)) cancel_requested_ = true;
        for (const usb_transfer_wrapper& w : set_) {
            const int rc = libusb_cancel_transfer(w.get());
            VEXO_LOG_DEBUG("libusb_cancel_transfer(={:p}):{:d}", static_cast<const void*>(w.get()), rc);
            if (rc != 0 && rc != LIBUSB_ERROR_NOT_FOUND) RaiseLibUsbError(rc);
        }
    }

    uint64_t Transferred() const { return transferred_; }

private:
    using TransferSet = std::vector<usb_transfer_wrapper>;

    std::vector<libusb_transfer*> Snapshot() {
        std::lock_guard lock(set_mutex_);
        std::vector<libusb_transfer*> out;
        out.reserve(set_.size());
        for (const usb_transfer_wrapper& w : set_) out.push_back(w.get());
        return out;
    }

    TransferSet::iterator FindLocked(libusb_transfer* t) {
        return std::find_if(set_.begin(), set_.end(), [t](const usb_transfer_wrapper& w) { return w.get() == t; });
    }

    void FreeLocked(libusb_transfer* t) {
        auto it = FindLocked(t);
        if (it != set_.end()) set_.erase(it);
    }

    void Free(libusb_transfer* t) {
        std::lock_guard lock(set_mutex_);
        FreeLocked(t);
    }

    void RecordFinalStatus(int status) {
        int none = 0;
        final_status_.compare_exchange_strong(none, status);
    }

    // Caller holds the set mutex.
    void CancelAllLocked() {
        for (const usb_transfer_wrapper& w : set_) {
            const int rc = libusb_cancel_transfer(w.get());
            if (rc != 0 && rc != LIBUSB_ERROR_NOT_FOUND) RecordFinalStatus(rc);
        }
    }

    // A provider call failed: the first failure is what the caller hears of; the exchange ends.
    void FailLocked(std::exception_ptr error) {
        if (!provider_error_) provider_error_ = std::move(error);
        run_state_.store(-1);
        CancelAllLocked();
    }

    void Fail(std::exception_ptr error) {
        std::lock_guard lock(set_mutex_);
        FailLocked(std::move(error));
    }

    // Hands a transfer's buffer back unused, keeping the first failure and going on, so that
    // every buffer comes back even when one Discard throws.
    void DiscardKeepingFirst(libusb_transfer* t, std::exception_ptr& error) noexcept {
        try {
            buffer_.Discard({t->buffer, t->length});
        } catch (...) {
            if (!error) error = std::current_exception();
        }
    }

    // Waits until every transfer is freed and no completion callback is still running, after
    // which the event thread no longer touches this engine.
    void WaitForAll() {
        std::unique_lock lock(set_mutex_);
        done_cv_.wait(lock, [&] { return set_.empty() && callbacks_running_ == 0; });
    }

    void CommitOrDiscard(libusb_transfer* t) {
        if (t->actual_length > 0)
            buffer_.Commit({t->buffer, t->actual_length});
        else
            buffer_.Discard({t->buffer, t->length});
    }

    static void LIBUSB_CALL OnTransferEvent(libusb_transfer* t) noexcept {
        static_cast<BulkXferNonBlockingImpl*>(t->user_data)->HandleEvent(t);
    }

    void HandleEvent(libusb_transfer* t) noexcept {
        const int status = t->status;
        {
            std::lock_guard lock(set_mutex_);
            ++callbacks_running_;
            if (status != LIBUSB_TRANSFER_COMPLETED) RecordFinalStatus(status);
            auto it = std::find(in_flight_.begin(), in_flight_.end(), t);
            // Only data that arrived has an order; transfers that a disconnect, a stall or a
            // cancellation ends come back in whatever order libusb walks them.
            if (status == LIBUSB_TRANSFER_COMPLETED && it != in_flight_.begin() && !in_flight_.empty())
                VEXO_LOG_ERROR("Received out of order bulk transfer! Should be {:p}, but is {:p}",
                               static_cast<const void*>(in_flight_.front()), static_cast<const void*>(t));
            if (it != in_flight_.end()) in_flight_.erase(it);
        }

        try {
            HandleStatus(t, status);
        } catch (...) {
            // The provider's Commit, Discard, AbortRequested or GetNext threw. The buffer it
            // was handed counts as returned; the transfer is not resubmitted.
            std::lock_guard lock(set_mutex_);
            FailLocked(std::current_exception());
            FreeLocked(t);
        }

        std::lock_guard lock(set_mutex_);
        --callbacks_running_;
        // Notified under the lock: once the waiter sees the set empty it may destroy this
        // engine, so nothing here may touch it after the unlock.
        done_cv_.notify_all();
    }

    void HandleStatus(libusb_transfer* t, int status) {
        switch (status) {
            case LIBUSB_TRANSFER_COMPLETED: {
                transferred_ += static_cast<uint64_t>(t->actual_length);
                buffer_.Commit({t->buffer, t->actual_length});
                if (run_state_.load() != 1) {
                    Free(t);
                    break;
                }
                const bool full = t->actual_length == t->length && static_cast<uint32_t>(t->length) >= transfer_size_;
                if (full || !buffer_.AbortRequested()) {
                    Resubmit(t);
                } else {
                    std::lock_guard lock(set_mutex_);
                    int running = 1;
                    run_state_.compare_exchange_strong(running, 0);
                    FreeLocked(t);
                    CancelAllLocked();
                }
                break;
            }
            case LIBUSB_TRANSFER_CANCELLED: {
                transferred_ += static_cast<uint64_t>(std::max(t->actual_length, 0));
                CommitOrDiscard(t);
                std::lock_guard lock(set_mutex_);
                FreeLocked(t);
                int running = 1;
                if (run_state_.compare_exchange_strong(running, -1)) CancelAllLocked();
                break;
            }
            case LIBUSB_TRANSFER_TIMED_OUT:
            case LIBUSB_TRANSFER_STALL:
            case LIBUSB_TRANSFER_NO_DEVICE: {
                transferred_ += static_cast<uint64_t>(std::max(t->actual_length, 0));
                CommitOrDiscard(t);
                std::lock_guard lock(set_mutex_);
                FreeLocked(t);
                // Transfers queued behind a stalled or lost one would otherwise wait out their
                // own (long) time-outs.
                if (run_state_.exchange(-1) != -1) CancelAllLocked();
                break;
            }
            default: {
                buffer_.Discard({t->buffer, t->length});
                std::lock_guard lock(set_mutex_);
                FreeLocked(t);
                if (run_state_.exchange(-1) != -1) CancelAllLocked();
                break;
            }
        }
    }

    void Resubmit(libusb_transfer* t) {
        std::unique_lock submission(submission_mutex_, std::defer_lock);
        std::unique_lock set(set_mutex_, std::defer_lock);
        std::lock(submission, set);
        if (run_state_.load() != 1) {
            FreeLocked(t);
            return;
        }
        auto [data, length] = buffer_.GetNext(static_cast<int>(transfer_size_));
        if (data == nullptr) {
            int running = 1;
            run_state_.compare_exchange_strong(running, 0);
            FreeLocked(t);
            return;
        }
        t->buffer = data;
        t->length = length;
        if (length == 0 || static_cast<uint32_t>(length) < transfer_size_) {
            int running = 1;
            run_state_.compare_exchange_strong(running, 0);
        }
        t->flags = 0;
        const int rc = libusb_submit_transfer(t);
        if (rc == 0) {
            in_flight_.push_back(t);
            submitted_ += static_cast<uint64_t>(length);
            return;
        }
        // A refill that cannot be submitted ends the exchange: the transfers still queued
        // are cancelled rather than left to run with a gap in the stream.
        FreeLocked(t);
        RecordFinalStatus(rc);
        run_state_.store(-1);
        CancelAllLocked();
        buffer_.Discard({data, length});
    }

    void ThrowExceptionWhenBadStatus() {
        const int status = final_status_.load();
        const auto requested = static_cast<long long>(submitted_);
        const auto transferred = static_cast<long long>(transferred_);
        if (status < 0) RaiseLibUsbError(status);
        if (status == LIBUSB_TRANSFER_CANCELLED && run_state_.load() == 0) return;
        if (status == 0 && cancel_requested_)
            RaiseLibUsbXferCancelled(LIBUSB_ERROR_IO, requested, transferred);
        ThrowForTransferStatus(status, requested, transferred);
    }

    BulkEndPoint& ep_;
    IDataBuffer& buffer_;
    // Written under the submission mutex (Submit, Resubmit); read after WaitForAll.
    uint64_t submitted_ = 0;
    // Written on the event thread only; read after WaitForAll.
    uint64_t transferred_ = 0;
    uint32_t transfer_size_ = 0;
    // First non-zero transfer status or libusb code.
    std::atomic<int> final_status_{0};
    // The first exception of a provider call on the event thread (or of a Discard on the
    // caller's); guarded by the set mutex, read after WaitForAll.
    std::exception_ptr provider_error_;
    unsigned timeout_ = 0;
    // 1 running, 0 finishing (the provider ended the reading), -1 stopped by a failure or a
    // cancellation.
    std::atomic<int> run_state_{1};
    bool exhausted_ = false;  // caller thread only
    // Guards set_, in_flight_, callbacks_running_ and cancel_requested_.
    std::mutex set_mutex_;
    TransferSet set_;
    std::vector<libusb_transfer*> in_flight_;
    int callbacks_running_ = 0;
    bool cancel_requested_ = false;
    std::condition_variable done_cv_;
    // Serialises submissions: the initial pass against resubmissions on the event thread.
    std::mutex submission_mutex_;
};

XferResult BulkXfer(BulkEndPoint& ep, IDataBuffer& buffer, unsigned packets, unsigned transfers,
                    unsigned timeout, uint64_t& transferred_so_far) {
    const uint32_t transfer_size = packets * static_cast<uint32_t>(ep.MaxPacketSize());
    if (transfers == 0) {
        BulkXferBlockingImpl loop(ep, buffer, transfer_size);
        const auto start = std::chrono::steady_clock::now();
        try {
            while (loop.Transfer(timeout)) {
            }
        } catch (...) {
            transferred_so_far = loop.Transferred();
            throw;
        }
        return {loop.Transferred(), SecondsSince(start)};
    }

    auto engine = std::make_shared<BulkXferNonBlockingImpl>(ep, buffer);
    engine->Allocate(transfers);
    // Published before anything is submitted, so that an abort requested while transfers
    // are being submitted reaches this engine.
    ep.SetCancellation(engine);
    try {
        engine->Fill(packets);
        engine->Submit(timeout);
        buffer.OnSubmitted();
        const auto start = std::chrono::steady_clock::now();
        engine->HandleCompletion();
        return {engine->Transferred(), SecondsSince(start)};
    } catch (...) {
        // Whatever failed, the engine and the provider outlive every transfer in flight.
        engine->Stop();
        transferred_so_far = engine->Transferred();
        throw;
    }
}

}  // namespace impl::cyusb::detail

namespace {

long long Pipe(cyusb::BulkEndPoint& ep, IDataBuffer& buffer, unsigned packets, unsigned transfers,
               unsigned timeout) {
    VEXO_LOG_DEBUG("XFER EP={:#04x} PacketsPerXfer={:d} XfersToQueue={:d} TimeoutPerXfer={:d}ms MaxPktSize={:d}",
                   ep.Address(), packets, transfers, timeout, ep.MaxPacketSize());
    // A transfer of no packets would complete "full" at once and be resubmitted forever.
    const uint64_t transfer_size = static_cast<uint64_t>(packets) * static_cast<uint64_t>(std::max(ep.MaxPacketSize(), 0));
    if (transfer_size == 0 || transfer_size > static_cast<uint64_t>(std::numeric_limits<int>::max()))
        throw std::invalid_argument("Invalid bulk transfer size of " + std::to_string(transfer_size) + " bytes");
    uint64_t transferred = 0;
    const auto start = std::chrono::steady_clock::now();
    try {
        const auto result = impl::cyusb::detail::BulkXfer(ep, buffer, packets, transfers, timeout, transferred);
        VEXO_LOG_INFO("XFER EP={:#04x} Transferred={:d} TimeElapsed={:f}s", ep.Address(), result.transferred,
                      result.seconds);
        return static_cast<long long>(result.transferred);
    } catch (...) {
        VEXO_LOG_INFO("XFER EP={:#04x} Transferred={:d} TimeElapsed={:f}s", ep.Address(), transferred,
                      impl::cyusb::detail::SecondsSince(start));
        throw;
    }
}

}  // namespace

long long ReadPipe(cyusb::BulkEndPoint& endpoint, IDataBuffer& buffer, unsigned packets_per_transfer,
                   unsigned transfers_to_queue, unsigned timeout_per_transfer) {
    if ((endpoint.Address() & 0x80) == 0) throw std::runtime_error("Not a BULK IN endpoint");
    return Pipe(endpoint, buffer, packets_per_transfer, transfers_to_queue, timeout_per_transfer);
}

long long WritePipe(cyusb::BulkEndPoint& endpoint, IDataBuffer& buffer, unsigned packets_per_transfer,
                    unsigned transfers_to_queue, unsigned timeout_per_transfer) {
    if ((endpoint.Address() & 0x80) != 0) throw std::runtime_error("Not a BULK OUT endpoint");
    return Pipe(endpoint, buffer, packets_per_transfer, transfers_to_queue, timeout_per_transfer);
}

void AbortPipe(cyusb::BulkEndPoint& endpoint) {
    if (std::shared_ptr<impl::ICancellation> engine = endpoint.GetCancellation()) engine->Cancel();
}

}  // namespace cywrapper

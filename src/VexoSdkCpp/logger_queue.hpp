// The bounded queue between the threads that log and a context's "Logger" thread: a
// single-producer single-consumer ring whose producer side is serialised by a mutex (many
// threads log, one at a time), plus a semaphore counting the items waiting to be taken.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <thread>
#include <utility>

namespace vexo_sdkcpp::impl {

template <typename T>
class Queue {
public:
    using Clock = std::chrono::steady_clock;
    using ProducerLock = std::unique_lock<std::mutex>;

    enum class PushResult { kPushed, kTimedOut, kClosed };

    explicit Queue(std::size_t capacity) : capacity_(capacity), slots_(CheckedSlots(capacity)) {
        storage_ = std::allocator<T>().allocate(slots_ + 2 * kPadding);
    }

    ~Queue() {
        while (read_idx_.load(std::memory_order_relaxed) != write_idx_.load(std::memory_order_relaxed)) {
            DestroyFront();
        }
        std::allocator<T>().deallocate(storage_, slots_ + 2 * kPadding);
    }

    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    std::size_t capacity() const { return capacity_; }

    // Approximate unless called by the consumer or under the producer lock.
    std::size_t size() const {
        const std::size_t w = write_idx_.load(std::memory_order_acquire);
        const std::size_t r = read_idx_.load(std::memory_order_acquire);
        return w >= r ? w - r : slots_ - r + w;
    }

    // ---- producer side ----

    // Pushes refused from now on get kClosed, and pushes waiting for room give up. Pushes with
    // `ignore_closed` (the owner's final message) still go through.
    void Close() { closed_.store(true, std::memory_order_release); }
    bool closed() const { return closed_.load(std::memory_order_acquire); }

    // Empty (not owning) when the lock could not be had before `deadline`. Polls rather than
    // sleeping in a timed lock: the holder is another producer whose own wait is bounded.
    ProducerLock LockProducer(Clock::time_point deadline) {
        ProducerLock lock(producer_mutex_, std::try_to_lock);
        for (unsigned round = 0; !lock.owns_lock(); ++round) {
            if (Clock::now() >= deadline) return ProducerLock();
            Pause(round, deadline);
            lock.try_lock();
        }
        return lock;
    }

    // As LockProducer, but gives up at once when the ring is full: for producers that must not
    // wait for room. A holder of the lock keeps it for long only while it waits for room, so
    // while the ring is not full the lock comes free soon.
    ProducerLock LockProducerUnlessFull(Clock::time_point deadline) {
        ProducerLock lock(producer_mutex_, std::try_to_lock);
        for (unsigned round = 0; !lock.owns_lock(); ++round) {
            if (size() >= capacity_ || Clock::now() >= deadline) return ProducerLock();
            Pause(round, deadline);
            lock.try_lock();
        }
        return lock;
    }

    std::size_t FreeSlotsLocked(const ProducerLock& held) const {
        CheckHeld(held);
        return capacity_ - size();
    }

    // Waits, spinning and then napping, until `count` slots are free. False at `deadline`, or
    // once the queue is closed unless `ignore_closed`. `count` must not exceed the capacity.
    bool WaitForRoomLocked(const ProducerLock& held, std::size_t count, Clock::time_point deadline,
                           bool ignore_closed = false) {
        CheckHeld(held);
        for (unsigned round = 0;; ++round) {
            if (!ignore_closed && closed()) return false;
            if (FreeSlotsLocked(held) >= count) return true;
            if (Clock::now() >= deadline) return false;
            Pause(round, deadline);
        }
    }

    // The caller has checked that a slot is free.
    void EmplaceLocked(const ProducerLock& held, T&& item) {
        CheckHeld(held);
        const std::size_t w = write_idx_.load(std::memory_order_relaxed);
        std::size_t next = w + 1;
        if (next == slots_) next = 0;
        if (next == read_idx_cache_) {
            read_idx_cache_ = read_idx_.load(std::memory_order_acquire);
            if (next == read_idx_cache_) throw std::logic_error("Queue is full");
        }
        new (&storage_[w + kPadding]) T(std::move(item));
        write_idx_.store(next, std::memory_order_release);
        items_.release();
    }

    // Locks, waits for one free slot and pushes, all before `deadline`.
    PushResult Push(T&& item, Clock::time_point deadline, bool ignore_closed = false) {
        if (!ignore_closed && closed()) return PushResult::kClosed;
        ProducerLock lock = LockProducer(deadline);
        if (!lock.owns_lock()) return closed() && !ignore_closed ? PushResult::kClosed : PushResult::kTimedOut;
        if (!WaitForRoomLocked(lock, 1, deadline, ignore_closed)) {
            return closed() && !ignore_closed ? PushResult::kClosed : PushResult::kTimedOut;
        }
        EmplaceLocked(lock, std::move(item));
        return PushResult::kPushed;
    }

    // ---- consumer side (one thread) ----

    // Blocks until an item has been pushed.
    T Pop() {
        items_.acquire();
        return TakeFront();
    }

    std::optional<T> TryPopFor(Clock::duration timeout) {
        if (!items_.try_acquire_for(timeout)) return std::nullopt;
        return TakeFront();
    }

private:
    // Keeps the slot array off the cache lines of its neighbours on the heap.
    static constexpr std::size_t kCacheLine = 64;
    static constexpr std::size_t kPadding = (kCacheLine - 1) / sizeof(T) + 1;

    static std::size_t CheckedSlots(std::size_t capacity) {
        if (capacity == 0) {
            throw std::logic_error(
                "Capacity must be a positive number; Heap allocations require capacity argument");
        }
        // One slot stays free so that a full ring and an empty one differ.
        if (capacity > std::numeric_limits<std::size_t>::max() - 1 - 2 * kPadding) {
            throw std::overflow_error("Capacity with padding exceeds std::size_t. Reduce size of queue.");
        }
        return capacity + 1;
    }

    // Spins briefly, then naps: the other side may be held up by a slow user function, and a
    // waiting producer must not burn a core meanwhile.
    static void Pause(unsigned round, Clock::time_point deadline) {
        if (round < 64) {
            std::this_thread::yield();
            return;
        }
        const auto nap = std::min<Clock::duration>(std::chrono::microseconds(500), deadline - Clock::now());
        if (nap > Clock::duration::zero()) std::this_thread::sleep_for(nap);
    }

    void CheckHeld(const ProducerLock& held) const {
        if (!held.owns_lock() || held.mutex() != &producer_mutex_) {
            throw std::logic_error("Queue producer lock not held");
        }
    }

    T TakeFront() {
        const std::size_t r = read_idx_.load(std::memory_order_relaxed);
        if (r == write_idx_cache_) write_idx_cache_ = write_idx_.load(std::memory_order_acquire);
        T item(std::move(storage_[r + kPadding]));
        DestroyFront();
        return item;
    }

    void DestroyFront() {
        const std::size_t r = read_idx_.load(std::memory_order_relaxed);
        storage_[r + kPadding].~T();
        std::size_t next = r + 1;
        if (next == slots_) next = 0;
        read_idx_.store(next, std::memory_order_release);
    }

    const std::size_t capacity_;
    const std::size_t slots_;
    T* storage_ = nullptr;
    // Counts items pushed and not yet taken; the consumer sleeps on it.
    std::counting_semaphore<> items_{0};
    std::atomic<bool> closed_{false};
    // Serialises producers, for the whole push including its wait for room: the ring itself
    // admits one producer at a time. The consumer never takes it.
    std::mutex producer_mutex_;

    // Producer's line: the write index and its cached view of the read index.
    alignas(kCacheLine) std::atomic<std::size_t> write_idx_{0};
    std::size_t read_idx_cache_ = 0;
    // Consumer's line: the read index and its cached view of the write index.
    alignas(kCacheLine) std::atomic<std::size_t> read_idx_{0};
    std::size_t write_idx_cache_ = 0;
};

}  // namespace vexo_sdkcpp::impl

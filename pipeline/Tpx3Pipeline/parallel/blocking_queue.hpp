// Bounded single-producer single-consumer queue at the entry and the exit of the parallel
// pipeline.
//
// One thread pushes and one thread pops at any time. The ring's indices carry the entry's
// contents from the writer to the reader (release on publish, acquire on read); a counting
// semaphore counts the stored entries so that an idle reader sleeps instead of spinning.
//
// N is the size of the ring, allocated once; `capacity` (at most N) is how many entries the
// queue accepts before a push waits. Entries can be whole received buffers of several
// megabytes, so the pipeline runs its queues well below N to keep memory bounded: a full
// queue is back-pressure on the writer, not a reason to queue gigabytes.
//
// Close() is the way out when one side has gone away (a failed filter, a failed callback):
// a waiting or later Push returns false without storing, and Pop returns what is still
// stored and then nothing instead of blocking.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

namespace Tpx3Pipeline {

template <std::size_t N, typename T>
class BlockingQueue {
    static_assert(N > 0, "a queue holds at least one entry");
    static_assert(std::is_nothrow_move_constructible_v<T>, "entries move without throwing");
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "slots use the default alignment");

public:
    explicit BlockingQueue(std::size_t capacity = N)
        : ring_(std::make_unique<Ring>()), capacity_(capacity) {
        if (capacity == 0 || capacity > N)
            throw std::invalid_argument("queue capacity must be between 1 and the ring size");
    }

    BlockingQueue(const BlockingQueue&) = delete;
    BlockingQueue& operator=(const BlockingQueue&) = delete;

    ~BlockingQueue() {
        while (TakeFront()) {
        }
    }

    // Stores the entry once a slot is free. Returns false, leaving `entry` untouched, when
    // the queue is or becomes closed before a slot frees up.
    bool Push(T&& entry) {
        Ring& r = *ring_;
        const std::size_t write = r.write.load(std::memory_order_relaxed);
        if (Used(write, r.cachedRead) >= capacity_) {
            if (!WaitForSpace(write)) return false;
        }
        if (closed_.load(std::memory_order_acquire)) return false;
        ::new (static_cast<void*>(r.Slot(write))) T(std::move(entry));
        r.write.store(Next(write), std::memory_order_release);
        items_.release();
        return true;
    }

    // Takes the oldest entry, sleeping while the queue is empty. Returns nothing only when
    // the queue is closed and empty.
    std::optional<T> Pop() {
        items_.acquire();
        return AfterAcquire();
    }

    // Pop with a time limit; returns nothing when nothing arrived in time.
    template <typename Rep, typename Period>
    std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout) {
        if (!items_.try_acquire_for(timeout)) return std::nullopt;
        return AfterAcquire();
    }

    // Refuses every further push, wakes a writer waiting for space and a reader waiting for
    // an entry. Entries already stored stay and can still be popped.
    void Close() {
        if (closed_.exchange(true, std::memory_order_acq_rel)) return;
        space_.fetch_add(1, std::memory_order_release);
        space_.notify_all();
        items_.release();
    }

    bool IsClosed() const { return closed_.load(std::memory_order_acquire); }

    // Entries stored at this moment; exact only when neither side is active.
    std::size_t Size() const {
        return Used(ring_->write.load(std::memory_order_acquire),
                    ring_->read.load(std::memory_order_acquire));
    }

    std::size_t Capacity() const { return capacity_; }

private:
    static constexpr std::size_t kSlots = N + 1;  // one slot always stays empty
    static constexpr std::size_t kLine = 64;
    // Spare slots on both sides keep the slots in use off the cache lines of the indices.
    static constexpr std::size_t kPad = (kLine + sizeof(T) - 1) / sizeof(T);

    struct Ring {
        alignas(kLine) std::atomic<std::size_t> write{0};
        std::size_t cachedRead = 0;  // writer's copy of `read`
        alignas(kLine) std::atomic<std::size_t> read{0};
        std::size_t cachedWrite = 0;  // reader's copy of `write`
        alignas(kLine) std::unique_ptr<std::byte[]> storage{
            new std::byte[(kSlots + 2 * kPad) * sizeof(T)]};

        T* Slot(std::size_t index) {
            return std::launder(reinterpret_cast<T*>(storage.get() + (index + kPad) * sizeof(T)));
        }
    };

    static std::size_t Next(std::size_t index) { return index + 1 == kSlots ? 0 : index + 1; }
    static std::size_t Used(std::size_t write, std::size_t read) {
        return write >= read ? write - read : write + kSlots - read;
    }

    // Writer side: waits until the reader has made room or the queue is closed.
    bool WaitForSpace(std::size_t write) {
        Ring& r = *ring_;
        for (int spin = 0;; ++spin) {
            const std::uint32_t epoch = space_.load(std::memory_order_acquire);
            r.cachedRead = r.read.load(std::memory_order_acquire);
            if (Used(write, r.cachedRead) < capacity_) return true;
            if (closed_.load(std::memory_order_acquire)) return false;
            if (spin < 64) {
                std::this_thread::yield();
                continue;
            }
            // Pop and Close bump the epoch after changing what was checked above, so a
            // change between the check and the wait is never slept through.
            space_.wait(epoch, std::memory_order_acquire);
        }
    }

    std::optional<T> AfterAcquire() {
        if (auto entry = TakeFront()) return entry;
        // Woken by Close with nothing stored: keep the wake-up for the next reader.
        items_.release();
        return std::nullopt;
    }

    std::optional<T> TakeFront() {
        Ring& r = *ring_;
        const std::size_t read = r.read.load(std::memory_order_relaxed);
        if (read == r.cachedWrite) {
            r.cachedWrite = r.write.load(std::memory_order_acquire);
            if (read == r.cachedWrite) return std::nullopt;
        }
        T* slot = r.Slot(read);
        std::optional<T> entry(std::move(*slot));
        slot->~T();
        r.read.store(Next(read), std::memory_order_release);
        space_.fetch_add(1, std::memory_order_release);
        space_.notify_one();
        return entry;
    }

    std::unique_ptr<Ring> ring_;
    const std::size_t capacity_;
    std::counting_semaphore<> items_{0};
    std::atomic<std::uint32_t> space_{0};
    std::atomic<bool> closed_{false};
};

}  // namespace Tpx3Pipeline

// Scratch memory that outlives the threads that use it.
//
// The pipeline's steps keep large scratch (megabytes for a sort, half a megabyte for a bin's
// table) between blocks so that they do not fault in fresh pages for each one. Kept per
// thread, it would be lost with its thread: the thread that runs a pipeline takes part in its
// work and is new with every acquisition, so each acquisition would fault its scratch in
// again. The pool keeps every scratch object for the process and lends one to a thread for
// the length of a lease; at most as many exist as were ever lent at once.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace Tpx3Pipeline {

template <typename T>
class ScratchPool {
public:
    // The scratch of the calling thread while the lease lives. A lease taken while the thread
    // already holds one shares it.
    class Lease {
    public:
        Lease() : outer_(current_ != nullptr) {
            if (!outer_) current_ = Instance().Take();
        }
        ~Lease() {
            if (outer_) return;
            Instance().Give(current_);
            current_ = nullptr;
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        T& operator*() const noexcept { return *current_; }
        T* operator->() const noexcept { return current_; }

    private:
        const bool outer_;
    };

    // The scratch of the calling thread's lease; only while it holds one.
    static T& Current() noexcept { return *current_; }

    // Scratch that one thread fills and another goes on with (a lease stays with its
    // thread): back to the pool when the loan ends, emptied first where the scratch knows how
    // (a Clear() member), so that the next borrower finds it as new.
    struct Return {
        void operator()(T* scratch) const noexcept {
            if constexpr (requires(T& t) { t.Clear(); }) scratch->Clear();
            Instance().Give(scratch);
        }
    };
    using Loan = std::unique_ptr<T, Return>;
    static Loan Borrow() { return Loan(Instance().Take()); }

private:
    static ScratchPool& Instance() {
        static ScratchPool pool;
        return pool;
    }

    T* Take() {
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                T* scratch = free_.back().release();
                free_.pop_back();
                return scratch;
            }
        }
        return new T();
    }

    void Give(T* scratch) noexcept {
        std::unique_ptr<T> owned(scratch);
        std::lock_guard lock(mutex_);
        try {
            free_.push_back(std::move(owned));
        } catch (...) {
            // No room to keep it: it goes, and the next lease makes a new one.
        }
    }

    static inline thread_local T* current_ = nullptr;
    std::mutex mutex_;  // guards free_
    std::vector<std::unique_ptr<T>> free_;
};

}  // namespace Tpx3Pipeline

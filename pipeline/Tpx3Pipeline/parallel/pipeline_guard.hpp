// How a failing step ends the parallel pipeline without cancelling oneTBB's pipeline.
//
// A cancelled parallel_pipeline does not hand the records in flight back to anybody, so
// their received buffers and Packet arrays would never be freed. Instead every filter runs
// its body through a guard: the first exception is kept, the source stops taking input,
// and each record still in flight travels on as an empty token that later filters pass
// without work. parallel_pipeline then ends normally and every record is destroyed by its
// owner. Since nothing ever cancels the pipeline, records travel between filters as plain
// tokens (an owning pointer that oneTBB passes by value); each filter body owns its record
// through a unique_ptr for the length of the call.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <oneapi/tbb/parallel_pipeline.h>

namespace Tpx3Pipeline {

// oneTBB hands each record from one filter's thread to the next through its own queues,
// inside libtbb, which ThreadSanitizer does not see. Under ThreadSanitizer every filter call
// therefore also passes through one atomic (acquire on entry, release on exit), so that the
// hand-offs that really happen are visible to it. Without it the marker costs nothing.
#if defined(__SANITIZE_THREAD__)
inline std::atomic<unsigned> filterHandOff{0};
struct FilterHandOff {
    FilterHandOff() { filterHandOff.fetch_add(1, std::memory_order_acq_rel); }
    ~FilterHandOff() { filterHandOff.fetch_add(1, std::memory_order_acq_rel); }
};
#else
struct FilterHandOff {};
#endif

// A record in flight between two filters; whoever holds the token owns the record.
template <typename T>
struct Token {
    T* item;  // trivial, so oneTBB passes the token by value; Token{} is empty
};

class PipelineGuard {
public:
    // `onHalt` runs once, on the thread that halts first (it wakes a waiting source).
    explicit PipelineGuard(std::function<void()> onHalt = {}) : onHalt_(std::move(onHalt)) {}

    bool Halted() const { return halted_.load(std::memory_order_acquire); }

    // Ends the pipeline without a failure (nobody wants its results any more).
    void Halt() {
        if (!halted_.exchange(true, std::memory_order_acq_rel) && onHalt_) onHalt_();
    }

    // Keeps the first failure and ends the pipeline.
    void Fail(std::exception_ptr failure) {
        {
            std::lock_guard lock(mutex_);
            if (!failure_) failure_ = std::move(failure);
        }
        Halt();
    }

    std::exception_ptr Failure() const {
        std::lock_guard lock(mutex_);
        return failure_;
    }

private:
    std::function<void()> onHalt_;
    std::atomic<bool> halted_{false};
    mutable std::mutex mutex_;  // guards failure_
    std::exception_ptr failure_;
};

// A filter whose body maps one record to the next, run under the guard: once the pipeline
// is halted, or when the body throws, the record is dropped here and an empty token goes
// on. `guard` is read at call time (steps are bound to their pipeline's guard after they
// are built).
template <typename In, typename Out, typename Body>
oneapi::tbb::filter<Token<In>, Token<Out>> MakeGuardedFilter(oneapi::tbb::filter_mode mode,
                                                              PipelineGuard* const& guard, Body body) {
    return oneapi::tbb::make_filter<Token<In>, Token<Out>>(
        mode, [&guard, body = std::move(body)](Token<In> token) -> Token<Out> {
            [[maybe_unused]] FilterHandOff handOff;
            std::unique_ptr<In> in(token.item);
            if (!in || (guard && guard->Halted())) return {};
            try {
                return Token<Out>{body(std::move(in)).release()};
            } catch (...) {
                if (guard) guard->Fail(std::current_exception());
                return {};
            }
        });
}

// The same for a filter that ends the chain.
template <typename In, typename Body>
oneapi::tbb::filter<Token<In>, void> MakeGuardedSink(oneapi::tbb::filter_mode mode, PipelineGuard* const& guard,
                                                     Body body) {
    return oneapi::tbb::make_filter<Token<In>, void>(mode, [&guard, body = std::move(body)](Token<In> token) {
        [[maybe_unused]] FilterHandOff handOff;
        std::unique_ptr<In> in(token.item);
        if (!in || (guard && guard->Halted())) return;
        try {
            body(std::move(in));
        } catch (...) {
            if (guard) guard->Fail(std::current_exception());
        }
    });
}

// Base of every step: the guard of the pipeline the step belongs to.
class GuardedStep {
public:
    void AttachGuard(PipelineGuard& guard) { guard_ = &guard; }

protected:
    PipelineGuard* guard_ = nullptr;
};

}  // namespace Tpx3Pipeline

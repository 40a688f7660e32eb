// How a failing step ends the parallel pipeline without cancelling oneTBB's pipeline.
//
// A cancelled parallel_pipeline does not hand the records in flight back to anybody, so
// their received buffers and Packet arrays would never be freed. Instead every filter runs
// its body through a guard: the first exception is kept, the source stops taking input,
// and each record still in flight travels on as an empty pointer that later filters pass
// without work. parallel_pipeline then ends normally and every record is destroyed by its
// owner.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <oneapi/tbb/parallel_pipeline.h>

namespace Tpx3Pipeline {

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
// is halted, or when the body throws, the record is dropped here and an empty pointer goes
// on. `guard` is read at call time (steps are bound to their pipeline's guard after they
// are built).
template <typename In, typename Out, typename Body>
oneapi::tbb::filter<std::unique_ptr<In>, std::unique_ptr<Out>> MakeGuardedFilter(
    oneapi::tbb::filter_mode mode, PipelineGuard* const& guard, Body body) {
    return oneapi::tbb::make_filter<std::unique_ptr<In>, std::unique_ptr<Out>>(
        mode, [&guard, body = std::move(body)](std::unique_ptr<In> in) -> std::unique_ptr<Out> {
            if (!in || (guard && guard->Halted())) return nullptr;
            try {
                return body(std::move(in));
            } catch (...) {
                if (!guard) throw;
                guard->Fail(std::current_exception());
                return nullptr;
            }
        });
}

// The same for a filter that ends the chain.
template <typename In, typename Body>
oneapi::tbb::filter<std::unique_ptr<In>, void> MakeGuardedSink(oneapi::tbb::filter_mode mode,
                                                               PipelineGuard* const& guard, Body body) {
    return oneapi::tbb::make_filter<std::unique_ptr<In>, void>(
        mode, [&guard, body = std::move(body)](std::unique_ptr<In> in) {
            if (!in || (guard && guard->Halted())) return;
            try {
                body(std::move(in));
            } catch (...) {
                if (!guard) throw;
                guard->Fail(std::current_exception());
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

// The end of the binned pipelines: bins the released blocks and queues one output per batch.
#pragma once

#include <memory>
#include <utility>

#include <oneapi/tbb/parallel_pipeline.h>

#include "Tpx3Pipeline/bin/bin_writers.hpp"
#include "Tpx3Pipeline/bin/binned_data.hpp"
#include "Tpx3Pipeline/parallel/blocking_queue.hpp"
#include "Tpx3Pipeline/parallel/pipeline_guard.hpp"
#include "Tpx3Pipeline/sort/sort_records.hpp"

namespace Tpx3Pipeline {

template <typename W>
class BinningStep : public GuardedStep {
public:
    using Container = typename W::Container;
    using Output = Common::BinnedOutput<Container>;
    struct ConstructorArgs {
        Binning::ScanParameters parameters;
    };
    explicit BinningStep(ConstructorArgs args) : writer_(args.parameters) {}

    oneapi::tbb::filter<Token<Common::SortToasOutput>, Token<Output>> CreateFilter() {
        return MakeGuardedFilter<Common::SortToasOutput, Output>(
            oneapi::tbb::filter_mode::serial_in_order, guard_,
            [this](std::unique_ptr<Common::SortToasOutput> released) {
                auto out = std::make_unique<Output>();
                out->kind = released->kind;
                out->bins = writer_.ProduceBins(released->blocks);
                return out;  // the blocks go back to the Arena with `released`
            });
    }

    W& Writer() { return writer_; }

private:
    W writer_;
};

template <typename W>
class BinningFinalStep : public GuardedStep {
public:
    using Output = typename BinningStep<W>::Output;
    using OutputQueue = BlockingQueue<5000, Output>;
    struct ConstructorArgs {
        Binning::ScanParameters parameters;
        OutputQueue& queue;
    };
    explicit BinningFinalStep(ConstructorArgs args)
        : binning_(typename BinningStep<W>::ConstructorArgs{args.parameters}), queue_(args.queue) {}

    void AttachGuard(PipelineGuard& guard) {
        GuardedStep::AttachGuard(guard);
        binning_.AttachGuard(guard);
    }

    // Every batch makes an output, also one without bins: one delivery per received buffer
    // plus one for the stop.
    oneapi::tbb::filter<Token<Common::SortToasOutput>, void> CreateFilter() {
        return binning_.CreateFilter() &
               MakeGuardedSink<Output>(oneapi::tbb::filter_mode::serial_in_order, guard_,
                                       [this](std::unique_ptr<Output> out) { queue_.Push(std::move(*out)); });
    }

    W& Writer() { return binning_.Writer(); }

private:
    BinningStep<W> binning_;
    OutputQueue& queue_;
};

}  // namespace Tpx3Pipeline

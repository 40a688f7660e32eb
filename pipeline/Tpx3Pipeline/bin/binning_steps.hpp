// The end of the binned pipelines: bins the released blocks and queues one output per batch.
#pragma once

#include <list>
#include <memory>
#include <optional>
#include <utility>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_pipeline.h>
#include <oneapi/tbb/task_arena.h>

#include "Tpx3Pipeline/bin/bin_writers.hpp"
#include "Tpx3Pipeline/bin/binned_data.hpp"
#include "Tpx3Pipeline/parallel/pipeline_guard.hpp"
#include "Tpx3Pipeline/parallel/queueing_step.hpp"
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
        if constexpr (requires(W& w, const std::list<RawPacketConverter::DdToaTot::PacketView>& b) {
                          w.PlanBins(b);
                      }) {
            return CreatePlannedFilters();
        } else {
            return MakeGuardedFilter<Common::SortToasOutput, Output>(
                oneapi::tbb::filter_mode::serial_in_order, guard_,
                [this](std::unique_ptr<Common::SortToasOutput> released) {
                    auto out = std::make_unique<Output>();
                    out->kind = released->kind;
                    // The sorter releases each block in toa order.
                    out->bins = writer_.ProduceBins(released->blocks, true);
                    return out;  // the blocks go back to the Arena with `released`
                });
        }
    }

    W& Writer() { return writer_; }

private:
    // A batch between the walk and its output: its blocks until its bins are filled, where
    // its bins lie in them, and what the fill and the hand-over made of them.
    struct PlannedBatch {
        std::unique_ptr<Common::SortToasOutput> released;
        typename W::Plan plan;
        typename W::Filled filled;
        std::optional<Container> binned;  // made at once by the walk
    };

    // With one thread nothing can fill in parallel: the walk fills as it goes, which reads
    // each packet once.
    static bool OneThread() {
        return oneapi::tbb::global_control::active_value(oneapi::tbb::global_control::max_allowed_parallelism) <= 1 ||
               oneapi::tbb::this_task_arena::max_concurrency() <= 1;
    }

    // The packets writer's bins are filled where they need no other batch: the walk and the
    // hand-over of the open bin stay in batch order and read no packets; the bins of several
    // batches fill at once, and their outputs are put together at once.
    oneapi::tbb::filter<Token<Common::SortToasOutput>, Token<Output>> CreatePlannedFilters() {
        using oneapi::tbb::filter_mode;
        return MakeGuardedFilter<Common::SortToasOutput, PlannedBatch>(
                   filter_mode::serial_in_order, guard_,
                   [this](std::unique_ptr<Common::SortToasOutput> released) {
                       auto batch = std::make_unique<PlannedBatch>();
                       if (OneThread()) {
                           batch->binned = writer_.ProduceBins(released->blocks, true);
                       } else {
                           // The sorter releases each block in toa order.
                           batch->plan = writer_.PlanBins(released->blocks, true);
                           batch->filled.interior = writer_.NewOutput();
                       }
                       batch->released = std::move(released);
                       return batch;
                   }) &
               MakeGuardedFilter<PlannedBatch, PlannedBatch>(filter_mode::parallel, guard_,
                                                             [](std::unique_ptr<PlannedBatch> batch) {
                                                                 if (!batch->binned)
                                                                     W::FillParts(batch->plan, batch->filled);
                                                                 return batch;
                                                             }) &
               MakeGuardedFilter<PlannedBatch, PlannedBatch>(filter_mode::serial_in_order, guard_,
                                                             [this](std::unique_ptr<PlannedBatch> batch) {
                                                                 if (!batch->binned)
                                                                     writer_.HandOver(batch->plan, batch->filled);
                                                                 return batch;
                                                             }) &
               MakeGuardedFilter<PlannedBatch, Output>(filter_mode::parallel, guard_,
                                                       [this](std::unique_ptr<PlannedBatch> batch) {
                                                           auto out = std::make_unique<Output>();
                                                           out->kind = batch->released->kind;
                                                           out->bins = batch->binned
                                                                           ? std::move(*batch->binned)
                                                                           : writer_.Assemble(batch->plan,
                                                                                              std::move(batch->filled));
                                                           return out;  // the blocks go with `batch`
                                                       });
    }

    W writer_;
};

template <typename W>
class BinningFinalStep : public QueueingStep<BinningStep<W>, typename BinningStep<W>::Output> {
    using Base = QueueingStep<BinningStep<W>, typename BinningStep<W>::Output>;

public:
    using typename Base::Output;
    using typename Base::OutputQueue;
    struct ConstructorArgs {
        Binning::ScanParameters parameters;
        OutputQueue& queue;
    };
    explicit BinningFinalStep(ConstructorArgs args)
        : Base(args.queue, typename BinningStep<W>::ConstructorArgs{args.parameters}) {}

    // Every batch makes an output, also one without bins: one delivery per received buffer
    // plus one for the stop.
    oneapi::tbb::filter<Token<Common::SortToasOutput>, void> CreateFilter() {
        return this->inner_.CreateFilter() &
               MakeGuardedSink<Output>(oneapi::tbb::filter_mode::serial_in_order, this->guard_,
                                       [this](std::unique_ptr<Output> out) { this->queue_.Push(std::move(*out)); });
    }

    W& Writer() { return this->inner_.Writer(); }
};

}  // namespace Tpx3Pipeline

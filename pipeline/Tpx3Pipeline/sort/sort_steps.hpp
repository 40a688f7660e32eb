// The pipeline steps that decode with ToA extension and sort by time of arrival.
#pragma once

#include <memory>

#include <oneapi/tbb/parallel_pipeline.h>

#include "Tpx3Pipeline/RawPacketConverter/dd_toa_tot.hpp"
#include "Tpx3Pipeline/parallel/concurrency.hpp"
#include "Tpx3Pipeline/parallel/data_entry_step.hpp"
#include "Tpx3Pipeline/parallel/pipeline_guard.hpp"
#include "Tpx3Pipeline/parallel/queueing_step.hpp"
#include "Tpx3Pipeline/sort/sort_records.hpp"
#include "Tpx3Pipeline/sort/toa_sorter.hpp"

namespace Tpx3Pipeline {

// Decodes each buffer in arrival order with the running ToA of the shutter. With more than
// one pipeline thread (DecodeInParallel) it only goes through the buffer for its count,
// shutter start, TDC times and the running ToA the next buffer starts from, and leaves the
// packets to a later filter (DecodePending) that runs on any thread and, before a sort,
// sorts each chunk as it writes it. On one thread it writes them itself, before a sort also
// chunk by chunk in order (the block's unsorted packets never reach memory).
class ExtendToasStep : public GuardedStep {
public:
    struct ConstructorArgs {
        // A sort follows: when this step writes the packets itself, it writes each chunk
        // sorted (DecodeSortedPackets), so that the block is never written out of order.
        bool sortChunks;
    };
    explicit ExtendToasStep(ConstructorArgs args = {}) : sortChunks_(args.sortChunks) {}
    ExtendToasStep(const ExtendToasStep&) = delete;
    ExtendToasStep& operator=(const ExtendToasStep&) = delete;

    oneapi::tbb::filter<Token<Common::DataEntryOutput>, Token<Common::ExtendToasOutput>>
    CreateFilter();

    // One entry, as the serial filter processes it.
    std::unique_ptr<Common::ExtendToasOutput> Process(Common::DataEntryOutput& entry);

private:
    RawPacketConverter::DdToaTot::Logic<RawPacketConverter::DdToaTot::PacketPolicy> decoder_;
    const bool prepareOnly_ = DecodeInParallel();
    const bool sortChunks_;
};

// Writes the packets of a buffer that ExtendToasStep left pending into its view, sorted by
// toa when `sorted` is set, and releases the received buffer.
void DecodePending(Common::ExtendToasOutput& entry, bool sorted);

// Sorts each block alone on any pipeline thread, then merges the blocks in arrival order and
// releases those that no later packet can precede.
class SortToasStep : public GuardedStep {
public:
    struct ConstructorArgs {};
    explicit SortToasStep(ConstructorArgs = {}) {}
    SortToasStep(const SortToasStep&) = delete;
    SortToasStep& operator=(const SortToasStep&) = delete;

    oneapi::tbb::filter<Token<Common::ExtendToasOutput>, Token<Common::ExtendToasOutput>>
    CreatePreSortFilter();
    oneapi::tbb::filter<Token<Common::ExtendToasOutput>, Token<Common::SortToasOutput>>
    CreateMainSortFilter();
    oneapi::tbb::filter<Token<Common::ExtendToasOutput>, Token<Common::SortToasOutput>>
    CreateFilter();

    std::unique_ptr<Common::SortToasOutput> MainSort(Common::ExtendToasOutput& entry);
    ToaSorter& Sorter() { return sorter_; }

private:
    ToaSorter sorter_;
};

// Sorting, then one output per released block into the output queue.
class SortToasFinalStep : public QueueingStep<SortToasStep, Common::SortToasFinalOutput> {
public:
    struct ConstructorArgs {
        OutputQueue& queue;
    };
    explicit SortToasFinalStep(ConstructorArgs args) : QueueingStep(args.queue) {}

    oneapi::tbb::filter<Token<Common::ExtendToasOutput>, void> CreateFilter();

    // Splits a released list into outputs and pushes them in order.
    static void PushBlocks(Common::SortToasOutput&& released, OutputQueue& queue);
};

// Extension only, each decoded buffer into the output queue.
class ExtendToasFinalStep : public QueueingStep<ExtendToasStep, Common::ExtendToasOutput> {
public:
    struct ConstructorArgs {
        OutputQueue& queue;
    };
    explicit ExtendToasFinalStep(ConstructorArgs args) : QueueingStep(args.queue) {}

    oneapi::tbb::filter<Token<Common::DataEntryOutput>, void> CreateFilter();
};

}  // namespace Tpx3Pipeline

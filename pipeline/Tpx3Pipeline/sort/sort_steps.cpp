#include "Tpx3Pipeline/sort/sort_steps.hpp"

#include <algorithm>
#include <span>
#include <stdexcept>
#include <utility>

namespace Tpx3Pipeline {

namespace tbb = oneapi::tbb;
using Common::DataEntryOutput;
using Common::ExtendToasOutput;
using Common::SortToasFinalOutput;
using Common::SortToasOutput;
using Common::PacketView;

tbb::filter<Token<DataEntryOutput>, Token<ExtendToasOutput>> ExtendToasStep::CreateFilter() {
    return MakeGuardedFilter<DataEntryOutput, ExtendToasOutput>(
        tbb::filter_mode::serial_in_order, guard_,
        [this](std::unique_ptr<DataEntryOutput> entry) { return Process(*entry); });
}

std::unique_ptr<ExtendToasOutput> ExtendToasStep::Process(DataEntryOutput& entry) {
    if (entry.kind != kEntryData && entry.kind != kEntryLast)
        return std::make_unique<ExtendToasOutput>(ExtendToasOutput{entry.kind, std::nullopt, std::nullopt, false});
    const std::byte* first = entry.data.get();
    const int size = first ? std::max(entry.size, 0) : 0;
    auto out = std::make_unique<ExtendToasOutput>();
    out->kind = entry.kind;
    if (size == 0 && decoder_.AtShutterStart()) {
        // A shutter whose only buffer is empty (a zero-length transfer): nothing to search
        // for its start, and nothing lost. It is an empty shutter (an empty line of a scan),
        // not a failure that would end the pipeline. Its view carries no shutter start.
        out->view.emplace();
    } else if (prepareOnly_) {
        // Only what the next buffer depends on is done here, in arrival order: the packets
        // are written by a later filter on any thread (DecodePending).
        out->view.emplace();
        const std::uint64_t running = decoder_.PrepareTpx3Packets(first, first + size, *out->view);
        out->pending = Common::PendingDecode{std::move(entry.data), std::size_t(size), running};
    } else if (sortChunks_) {
        out->view = ProcessSortedTpx3Packets(decoder_, first, first + size);
        out->sorted = true;
        entry.data.reset();
    } else {
        out->view = decoder_.ProcessTpx3Packets(first, first + size);
        // The received buffer is released with the entry, right after this filter.
        entry.data.reset();
    }
    if (entry.kind == kEntryLast) {
        out->view->isLast = true;
        // The next buffer begins a new shutter: it searches for its own shutter start.
        decoder_.Reset();
    }
    return out;
}

void DecodePending(ExtendToasOutput& entry, bool sorted) {
    if (!entry.pending) return;
    Common::PendingDecode pending = std::move(*entry.pending);
    entry.pending.reset();
    PacketView& view = entry.view.value();
    const std::span<RawPacketConverter::DdToaTot::Packet> out(view.data(), view.packets.capacity());
    const std::size_t n =
        sorted ? DecodeSortedPackets(pending.data.get(), pending.length, pending.running, out)
               : RawPacketConverter::DdToaTot::DecodePackets(pending.data.get(), pending.length, pending.running,
                                                             out, out.size(),
                                                             [](const RawPacketConverter::DdToaTot::Packet*,
                                                                std::size_t) {});
    if (n != view.count) throw std::logic_error("Decoded packet count differs from the prepared one");
    // The received buffer is released here, with `pending`.
}

tbb::filter<Token<ExtendToasOutput>, Token<ExtendToasOutput>> SortToasStep::CreatePreSortFilter() {
    return MakeGuardedFilter<ExtendToasOutput, ExtendToasOutput>(
        tbb::filter_mode::parallel, guard_, [](std::unique_ptr<ExtendToasOutput> entry) {
            if (entry->pending)
                DecodePending(*entry, true);
            else if (entry->view && !entry->sorted)
                SortPacketsByToa(entry->view->Packets());
            return entry;
        });
}

tbb::filter<Token<ExtendToasOutput>, Token<SortToasOutput>> SortToasStep::CreateMainSortFilter() {
    return MakeGuardedFilter<ExtendToasOutput, SortToasOutput>(
        tbb::filter_mode::serial_in_order, guard_,
        [this](std::unique_ptr<ExtendToasOutput> entry) { return MainSort(*entry); });
}

tbb::filter<Token<ExtendToasOutput>, Token<SortToasOutput>> SortToasStep::CreateFilter() {
    return CreatePreSortFilter() & CreateMainSortFilter();
}

std::unique_ptr<SortToasOutput> SortToasStep::MainSort(ExtendToasOutput& entry) {
    auto out = std::make_unique<SortToasOutput>();
    out->kind = entry.kind;
    if (entry.kind == kEntryStop || entry.kind == kEntryEnd) {
        out->blocks = sorter_.ReleaseAll();
        return out;
    }
    PacketView& view = entry.view.value();
    const bool last = view.isLast;
    sorter_.PushPacketBlock(std::move(view));
    if (last) {
        // The shutter is complete: its times are final, and the next shutter's times start
        // again from its own shutter start, so the two must never be merged.
        out->blocks = sorter_.ReleaseAll();
    } else {
        auto it = sorter_.FindNearestSortableBlock();
        if (it != sorter_.GetLastBlockEnd()) out->blocks = sorter_.SortUpTo(it);
    }
    return out;
}

tbb::filter<Token<ExtendToasOutput>, void> SortToasFinalStep::CreateFilter() {
    return inner_.CreateFilter() &
           MakeGuardedSink<SortToasOutput>(tbb::filter_mode::serial_in_order, guard_,
                                           [this](std::unique_ptr<SortToasOutput> released) {
                                               PushBlocks(std::move(*released), queue_);
                                           });
}

void SortToasFinalStep::PushBlocks(SortToasOutput&& released, OutputQueue& queue) {
    if (released.blocks.empty()) {
        if (released.kind == kEntryStop) queue.Push(SortToasFinalOutput{kEntryStop, PacketView{}});
        return;
    }
    while (!released.blocks.empty()) {
        PacketView block = std::move(released.blocks.front());
        released.blocks.pop_front();
        const std::uint8_t kind =
            released.blocks.empty() ? released.kind : std::uint8_t(block.isLast ? kEntryLast : kEntryData);
        if (!queue.Push(SortToasFinalOutput{kind, std::move(block)})) return;  // reader gone
    }
}

tbb::filter<Token<DataEntryOutput>, void> ExtendToasFinalStep::CreateFilter() {
    return inner_.CreateFilter() &
           MakeGuardedFilter<ExtendToasOutput, ExtendToasOutput>(tbb::filter_mode::parallel, guard_,
                                                                 [](std::unique_ptr<ExtendToasOutput> entry) {
                                                                     DecodePending(*entry, false);
                                                                     return entry;
                                                                 }) &
           MakeGuardedSink<ExtendToasOutput>(tbb::filter_mode::serial_in_order, guard_,
                                             [this](std::unique_ptr<ExtendToasOutput> out) {
                                                 queue_.Push(std::move(*out));
                                             });
}

}  // namespace Tpx3Pipeline

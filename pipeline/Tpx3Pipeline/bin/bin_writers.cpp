#include "Tpx3Pipeline/bin/bin_writers.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace Tpx3Pipeline::Binning {

void ValidateScanParameters(const ScanParameters& p) {
    if (p.binWidth == 0 || p.binsPerLine == 0)
        throw std::invalid_argument(fmt::format("Binning scan needs a bin width and bins per line above 0 "
                                                "(bin width {}, bins per line {})",
                                                p.binWidth, p.binsPerLine));
    if (p.binsPerLine > kMaxBinsPerLine)
        throw std::invalid_argument(fmt::format("Binning scan of {} bins per line exceeds the limit of {}",
                                                p.binsPerLine, kMaxBinsPerLine));
    if (p.binWidth > std::numeric_limits<std::uint64_t>::max() / p.binsPerLine)
        throw std::invalid_argument(fmt::format("Binning scan line of {} bins of width {} exceeds the time range",
                                                p.binsPerLine, p.binWidth));
}

namespace {

// Appends one closed bin and empties its table.
void AppendBin(BinnedData& out, BinWriterPackets::BinData& table, std::uint64_t count, std::uint64_t itot) {
    out.hitCounts.push_back(count);
    out.itotSums.push_back(itot);
    out.binDescriptors.push_back(binning_metadata_struct{std::uint32_t(out.records.size()),
                                                         std::uint32_t(table.Size())});
    table.MoveTo(out.records);
}

void ClearOutput(BinnedData& data) {
    data.hitCounts.clear();
    data.itotSums.clear();
    data.records.clear();
    data.binDescriptors.clear();
}

}  // namespace

void BinWriterPackets::AppendFinishedBin(BinnedData& out) { AppendBin(out, binData, currentCount, currentItot); }

BinWriterPackets::Plan BinWriterPackets::PlanBins(const std::list<PacketView>& blocks, bool sortedBlocks) {
    Plan plan;
    plan.sortedBlocks = sortedBlocks;
    for (const PacketView& block : blocks) WalkBlock(block, plan);
    return plan;
}

namespace {

// The runs of one bin into `table`.
void FillBin(const BinWriterPackets::Plan& plan, std::size_t bin, BinWriterPackets::BinData& table,
             std::uint64_t& count, std::uint64_t& itot) {
    const auto& b = plan.bins[bin];
    for (std::size_t r = b.firstRun; r < b.endRun; ++r) table.AssignAll(plan.runs[r].first, plan.runs[r].last, itot);
    count += b.packets;
}

}  // namespace

void BinWriterPackets::FillParts(const Plan& plan, Filled& filled) {
    const std::size_t closed = plan.ClosedBins();
    const auto fillPart = [&plan](std::size_t bin, BinPart& part) {
        if (plan.bins[bin].packets == 0) return;
        part.table = ScratchPool<BinData>::Borrow();
        FillBin(plan, bin, *part.table, part.count, part.itot);
    };
    // A first bin that the batch closes takes its packets straight into the table the
    // hand-over gives it (Assemble); one that goes on through the whole batch is joined to the
    // open bin at the hand-over, by pixel rather than by packet.
    if (plan.continuesOpenBin && closed == 0) fillPart(0, filled.head);
    if (closed > 0 || !plan.continuesOpenBin) fillPart(closed, filled.tail);

    const std::size_t first = plan.FirstInterior();
    if (first >= closed) return;
    // A table from the process's pool, empty between bins: 512 kB that stay warm.
    const ScratchPool<BinData>::Lease lease;
    BinData& table = *lease;
    BinnedData& interior = filled.interior;
    std::size_t packets = 0;
    for (std::size_t b = first; b < closed; ++b) packets += plan.bins[b].packets;
    try {
        // When the batch closes the bin it went on with, that bin's records come first, and
        // they are known only once the batches before have handed it over. Where the interior
        // bins hold more records than that bin can (one per 16-bit address), they are written
        // behind room for it rather than moved behind it later.
        if (first > 0 && packets >= kRoomForClosingBin)
            interior.records.ReserveFront(kRoomForClosingBin, packets);
        else
            interior.records.reserve(packets);
        for (std::size_t b = first; b < closed; ++b) {
            std::uint64_t count = 0, itot = 0;
            FillBin(plan, b, table, count, itot);
            AppendBin(interior, table, count, itot);
        }
    } catch (...) {
        table.Clear();
        throw;
    }
}

void BinWriterPackets::HandOver(const Plan& plan, Filled& filled) {
    const std::size_t closed = plan.ClosedBins();
    if (!plan.continuesOpenBin) {
        ResetCurrentBin();
    } else if (closed == 0) {
        // The whole batch goes on with the open bin.
        if (filled.head.table) binData.Absorb(*filled.head.table);
        currentCount += filled.head.count;
        currentItot += filled.head.itot;
        return;
    } else {
        // The open bin closes in this batch: it leaves the writer, which goes on with an empty
        // table in its place.
        BinPart open{ScratchPool<BinData>::Borrow(), currentCount, currentItot};
        std::swap(*open.table, binData);
        currentCount = currentItot = 0;
        filled.closing = std::move(open);
    }
    // The bin left open after the batch; the writer's table is empty here, and goes back to
    // the pool with the part.
    if (filled.tail.table) std::swap(binData, *filled.tail.table);
    currentCount = filled.tail.count;
    currentItot = filled.tail.itot;
}

BinnedData BinWriterPackets::Assemble(const Plan& plan, Filled&& filled) {
    // Nothing before the interior bins: they are the output as they lie.
    if (!filled.closing) return std::move(filled.interior);
    BinPart& bin = *filled.closing;
    FillBin(plan, 0, *bin.table, bin.count, bin.itot);

    BinnedData& interior = filled.interior;
    const std::size_t records = bin.table->Size();
    if (records <= interior.records.FrontRoom()) {
        // Into the room in front of the interior bins' records.
        bin.table->MoveTo(interior.records.GrowFront(records));
        for (binning_metadata_struct& d : interior.binDescriptors) d.offset += std::uint32_t(records);
        interior.hitCounts.insert(interior.hitCounts.begin(), bin.count);
        interior.itotSums.insert(interior.itotSums.begin(), bin.itot);
        interior.binDescriptors.insert(interior.binDescriptors.begin(),
                                       binning_metadata_struct{0, std::uint32_t(records)});
        return std::move(interior);
    }

    BinnedData out = NewOutput();
    out.records.reserve(bin.table->Size() + interior.records.size());
    AppendBin(out, *bin.table, bin.count, bin.itot);
    // The interior bins, their descriptors moved by the records before them.
    if (!interior.hitCounts.empty()) {
        const auto at = std::uint32_t(out.records.size());
        const std::size_t n = interior.records.size();
        out.records.resize(at + n);
        std::copy_n(interior.records.data(), n, out.records.data() + at);
        out.hitCounts.insert(out.hitCounts.end(), interior.hitCounts.begin(), interior.hitCounts.end());
        out.itotSums.insert(out.itotSums.end(), interior.itotSums.begin(), interior.itotSums.end());
        for (binning_metadata_struct d : interior.binDescriptors) {
            d.offset += at;
            out.binDescriptors.push_back(d);
        }
    }
    Recycle(std::move(interior));
    return out;
}

BinnedData BinWriterPackets::NewOutput() {
    std::lock_guard lock(spareMutex_);
    if (spare_.empty()) return BinnedData{};
    BinnedData out = std::move(spare_.back());
    spare_.pop_back();
    return out;
}

void BinWriterPackets::Recycle(BinnedData&& delivered) {
    ClearOutput(delivered);
    std::lock_guard lock(spareMutex_);
    if (spare_.size() < kSpareOutputs) spare_.push_back(std::move(delivered));
}

}  // namespace Tpx3Pipeline::Binning

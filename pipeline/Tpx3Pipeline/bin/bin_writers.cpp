#include "Tpx3Pipeline/bin/bin_writers.hpp"

#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "Tpx3Pipeline/parallel/scratch_pool.hpp"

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

void BinWriterPackets::FillInterior(const Plan& plan, BinnedData& interior) {
    const std::size_t first = plan.FirstInterior(), end = plan.ClosedBins();
    if (first >= end) return;
    // A table from the process's pool, empty between bins: 512 kB that stay warm.
    const ScratchPool<BinData>::Lease lease;
    BinData& table = *lease;
    std::size_t packets = 0;
    for (std::size_t b = first; b < end; ++b) packets += plan.bins[b].packets;
    try {
        interior.records.reserve(packets);
        for (std::size_t b = first; b < end; ++b) {
            std::uint64_t count = 0, itot = 0;
            FillBin(plan, b, table, count, itot);
            AppendBin(interior, table, count, itot);
        }
    } catch (...) {
        table.Clear();
        throw;
    }
}

BinnedData BinWriterPackets::JoinBins(const Plan& plan, BinnedData&& interior) {
    BinnedData out = NewOutput();
    const std::size_t closed = plan.ClosedBins();
    if (!plan.continuesOpenBin) ResetCurrentBin();
    out.records.reserve(binData.Size() + (plan.continuesOpenBin ? plan.bins[0].packets : 0) + interior.records.size());
    if (plan.continuesOpenBin) {
        FillBin(plan, 0, binData, currentCount, currentItot);
        if (closed > 0) {
            AppendFinishedBin(out);
            ResetCurrentBin();
        }
    }
    // The interior bins, their descriptors moved by the records before them.
    if (!interior.hitCounts.empty()) {
        const auto at = std::uint32_t(out.records.size());
        out.records.insert(out.records.end(), interior.records.begin(), interior.records.end());
        out.hitCounts.insert(out.hitCounts.end(), interior.hitCounts.begin(), interior.hitCounts.end());
        out.itotSums.insert(out.itotSums.end(), interior.itotSums.begin(), interior.itotSums.end());
        for (binning_metadata_struct d : interior.binDescriptors) {
            d.offset += at;
            out.binDescriptors.push_back(d);
        }
    }
    Recycle(std::move(interior));
    // The open bin, unless it is the one that went on from the batch before.
    if (closed > 0 || !plan.continuesOpenBin) FillBin(plan, closed, binData, currentCount, currentItot);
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

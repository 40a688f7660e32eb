#include "Tpx3Pipeline/bin/bin_writers.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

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

// Below this many packets a batch is binned on the calling thread: starting tasks would
// cost more than they save.
constexpr std::size_t kMinPacketsPerRange = 16384;

}  // namespace

void BinWriterPackets::AppendFinishedBin(BinnedData& out) { AppendBin(out, binData, currentCount, currentItot); }

std::size_t BinWriterPackets::MaxBinRanges() const {
    if (maxBinRanges_ > 0) return maxBinRanges_;
    // The arena's size and the process's limit on oneTBB's threads, whichever is smaller.
    const std::size_t arena = std::size_t(std::max(1, oneapi::tbb::this_task_arena::max_concurrency()));
    const std::size_t allowed =
        oneapi::tbb::global_control::active_value(oneapi::tbb::global_control::max_allowed_parallelism);
    return std::max<std::size_t>(1, std::min(arena, allowed));
}

BinnedData BinWriterPackets::ProduceBins(const std::list<PacketView>& blocks) {
    const std::size_t maxRanges = MaxBinRanges();
    if (maxRanges <= 1) return BinWriter::ProduceBins(blocks);

    plan_.Clear();
    for (const PacketView& block : blocks) WalkBlock(block, plan_);
    if (!plan_.continuesOpenBin) ResetCurrentBin();
    const std::size_t bins = plan_.bins.size();  // the last one stays open
    std::size_t packets = 0;
    for (const auto& bin : plan_.bins) packets += bin.packets;

    // Consecutive bins with about the same number of packets in each range,
    // every range at least one bin. A batch too small for tasks stays on this thread, unless
    // the number of ranges was set.
    const std::size_t wanted =
        maxBinRanges_ > 0 ? maxRanges : std::min(maxRanges, std::max<std::size_t>(1, packets / kMinPacketsPerRange));
    const std::size_t rangeCount = std::min(wanted, bins);
    std::vector<BinRange> ranges(rangeCount);
    for (std::size_t r = 0, bin = 0, seen = 0; r < rangeCount; ++r) {
        ranges[r].firstBin = bin;
        if (r + 1 == rangeCount) {
            bin = bins;
        } else {
            const std::size_t target = packets / rangeCount * (r + 1);
            const std::size_t lastEnd = bins - (rangeCount - r - 1);
            do {
                seen += plan_.bins[bin].packets;
                ++bin;
            } while (bin < lastEnd && seen < target);
        }
        ranges[r].endBin = bin;
    }

    BinnedData out = NewOutput();
    out.records.reserve(out.records.size() + packets + binData.Size());
    ranges[0].table = &binData;
    ranges[0].out = &out;
    ranges[0].count = currentCount;
    ranges[0].itot = currentItot;
    while (rangeTables_.size() + 1 < rangeCount) rangeTables_.push_back(std::make_unique<BinData>());
    if (rangeOutputs_.size() + 1 < rangeCount) rangeOutputs_.resize(rangeCount - 1);
    for (std::size_t r = 1; r < rangeCount; ++r) {
        ranges[r].table = rangeTables_[r - 1].get();
        ranges[r].out = &rangeOutputs_[r - 1];
    }
    if (rangeCount == 1)
        FillRange(ranges[0]);
    else
        oneapi::tbb::parallel_for(std::size_t{0}, rangeCount, [&](std::size_t r) { FillRange(ranges[r]); });

    // The open bin goes on in the writer's own table; the table it replaces is empty, since
    // every bin of the first range was closed.
    const BinRange& last = ranges.back();
    if (rangeCount > 1) std::swap(binData, *rangeTables_[rangeCount - 2]);
    currentCount = last.count;
    currentItot = last.itot;

    // Join the ranges' bins in order: the records are copied in parallel, each range's
    // descriptors move by the records before it.
    if (rangeCount > 1) {
        std::vector<std::size_t> at(rangeCount);
        std::size_t total = out.records.size();
        for (std::size_t r = 1; r < rangeCount; ++r) {
            at[r] = total;
            total += ranges[r].out->records.size();
        }
        out.records.resize(total);
        oneapi::tbb::parallel_for(std::size_t{1}, rangeCount, [&](std::size_t r) {
            const auto& records = ranges[r].out->records;
            if (!records.empty())
                std::memcpy(out.records.data() + at[r], records.data(), records.size() * sizeof(records[0]));
        });
        for (std::size_t r = 1; r < rangeCount; ++r) {
            BinnedData& part = *ranges[r].out;
            out.hitCounts.insert(out.hitCounts.end(), part.hitCounts.begin(), part.hitCounts.end());
            out.itotSums.insert(out.itotSums.end(), part.itotSums.begin(), part.itotSums.end());
            for (binning_metadata_struct d : part.binDescriptors) {
                d.offset += std::uint32_t(at[r]);
                out.binDescriptors.push_back(d);
            }
            ClearOutput(part);
        }
    }
    return out;
}

void BinWriterPackets::FillRange(BinRange& range) const {
    for (std::size_t b = range.firstBin; b < range.endBin; ++b) {
        const Plan::Bin& bin = plan_.bins[b];
        for (std::size_t r = bin.firstRun; r < bin.endRun; ++r)
            range.table->AssignAll(plan_.runs[r].first, plan_.runs[r].last, range.itot);
        range.count += bin.packets;
        if (b + 1 < plan_.bins.size()) {
            AppendBin(*range.out, *range.table, range.count, range.itot);
            range.count = 0;
            range.itot = 0;
        }
    }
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

#include "Tpx3Pipeline/bin/bin_writers.hpp"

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

void BinWriterPackets::AppendFinishedBin(BinnedData& out) {
    out.hitCounts.push_back(currentCount);
    out.itotSums.push_back(currentItot);
    out.binDescriptors.push_back(binning_metadata_struct{std::uint32_t(out.records.size()),
                                                         std::uint32_t(binData.Size())});
    binData.MoveTo(out.records);
}

BinnedData BinWriterPackets::NewOutput() {
    std::lock_guard lock(spareMutex_);
    if (spare_.empty()) return BinnedData{};
    BinnedData out = std::move(spare_.back());
    spare_.pop_back();
    return out;
}

void BinWriterPackets::Recycle(BinnedData&& delivered) {
    delivered.hitCounts.clear();
    delivered.itotSums.clear();
    delivered.records.clear();
    delivered.binDescriptors.clear();
    std::lock_guard lock(spareMutex_);
    if (spare_.size() < kSpareOutputs) spare_.push_back(std::move(delivered));
}

}  // namespace Tpx3Pipeline::Binning

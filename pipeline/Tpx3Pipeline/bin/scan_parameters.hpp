// The shape of a binned line scan.
#pragma once

#include <cstdint>

namespace Tpx3Pipeline::Binning {

struct ScanParameters {
    std::uint64_t binWidth = 0;     // duration of one bin, in record toa units (1/16 tick)
    std::uint32_t binsPerLine = 0;  // bins per line (one line is one shutter)
    std::uint32_t lineCount = 0;    // lines to process
};

// Every bin of a line is emitted, hit or not, so the bin count is what a line costs in
// memory and callback data whatever the detector sends: 2^20 bins are 24 MB of counters in
// the packets mode.
inline constexpr std::uint32_t kMaxBinsPerLine = std::uint32_t{1} << 20;

// Throws std::invalid_argument for a scan whose lines have no bins (zero width or zero bins),
// more than kMaxBinsPerLine bins, or a duration that does not fit the 64-bit time.
void ValidateScanParameters(const ScanParameters& parameters);

}  // namespace Tpx3Pipeline::Binning

// The bins closed by one batch of the binned pipelines.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "Tpx3Pipeline/RawPacketConverter/column.hpp"
#include "Tpx3Pipeline/parallel/entry_kind.hpp"
#include "vexo/acquisition_metadata.h"
#include "vexo/acquisition_tpx3.h"

namespace Tpx3Pipeline::Binning {

// One pixel's totals in a bin; both wrap like 32-bit unsigned numbers.
struct PacketValue {
    std::uint32_t count = 0;
    std::uint32_t itot = 0;
};

// Records are written once after the vector grows by a bin's worth: not zero-filled first.
using BinnedRecords = RawPacketConverter::Column<binned_dd_toa_tot_struct>;

// Binned-packets mode: per bin its hit count, its ToT sum, a descriptor and one record per
// pixel hit in it (records of all bins one after another; a descriptor's offset counts from
// the first record of the same output).
struct BinnedData {
    std::vector<std::uint64_t> hitCounts;
    std::vector<std::uint64_t> itotSums;
    BinnedRecords records;
    std::vector<binning_metadata_struct> binDescriptors;
};

static_assert(sizeof(binned_dd_toa_tot_struct) == 12 && sizeof(binning_metadata_struct) == 8);

}  // namespace Tpx3Pipeline::Binning

namespace Tpx3Pipeline::Common {

template <typename C>
struct BinnedOutput {
    std::uint8_t kind = kEntryData;
    C bins;  // the bins closed while producing this output

    static BinnedOutput End() { return BinnedOutput{kEntryEnd, C{}}; }
};

}  // namespace Tpx3Pipeline::Common

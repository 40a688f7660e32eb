// The bins closed by one batch of the binned pipelines.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "Tpx3Pipeline/parallel/entry_kind.hpp"
#include "vexo/acquisition_metadata.h"
#include "vexo/acquisition_tpx3.h"

namespace Tpx3Pipeline::Binning {

// Binned-packets mode: per bin its hit count, its ToT sum, a descriptor and one record per
// pixel hit in it (records of all bins one after another; a descriptor's offset counts from
// the first record of the same output).
struct BinnedData {
    std::vector<std::uint64_t> hitCounts;
    std::vector<std::uint64_t> itotSums;
    std::vector<binned_dd_toa_tot_struct> records;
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

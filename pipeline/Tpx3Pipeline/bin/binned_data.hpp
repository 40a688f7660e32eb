// The bins closed by one batch of the binned pipelines.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "Tpx3Pipeline/parallel/entry_kind.hpp"
#include "vexo/acquisition_metadata.h"
#include "vexo/acquisition_tpx3.h"

namespace Tpx3Pipeline::Binning {

// One pixel's totals in a bin; both wrap like 32-bit unsigned numbers.
struct PacketValue {
    std::uint32_t count = 0;
    std::uint32_t itot = 0;
};

// An allocator that leaves elements made without a value uninitialized: a vector of records
// can grow by a bin's worth and have them written once, instead of zeroed and then written.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() noexcept = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}

    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using BinnedRecords = std::vector<binned_dd_toa_tot_struct, UninitializedAllocator<binned_dd_toa_tot_struct>>;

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

// The bins closed by one batch of the binned pipelines.
#pragma once

#include <cstddef>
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

// The records of one output, in a row. Written once after the storage grows by a bin's
// worth: not zero-filled first. The storage can keep room in front of the records for a bin
// that is only known after the bins behind it were written (the bin a batch closes after
// going on with it from earlier batches), so that those need not move.
class BinnedRecords {
public:
    using value_type = binned_dd_toa_tot_struct;

    value_type* data() noexcept { return storage_.data() + front_; }
    const value_type* data() const noexcept { return storage_.data() + front_; }
    std::size_t size() const noexcept { return storage_.size() - front_; }
    bool empty() const noexcept { return size() == 0; }
    std::size_t capacity() const noexcept { return storage_.capacity() - front_; }
    value_type& operator[](std::size_t i) noexcept { return data()[i]; }
    const value_type& operator[](std::size_t i) const noexcept { return data()[i]; }
    value_type* begin() noexcept { return data(); }
    value_type* end() noexcept { return data() + size(); }
    const value_type* begin() const noexcept { return data(); }
    const value_type* end() const noexcept { return data() + size(); }

    void reserve(std::size_t n) { storage_.reserve(front_ + n); }
    // New records are left unwritten.
    void resize(std::size_t n) { storage_.resize(front_ + n); }
    void clear() noexcept {
        storage_.clear();
        front_ = 0;
    }

    // Room for `n` records in front of the first one appended from now on, with room for
    // `behind` after it. Only while empty.
    void ReserveFront(std::size_t n, std::size_t behind) {
        storage_.reserve(n + behind);
        storage_.resize(n);
        front_ = n;
    }
    std::size_t FrontRoom() const noexcept { return front_; }
    // Makes the `n` places in front of the first record the first records (unwritten), out
    // of the room in front; returns where they begin. Needs n <= FrontRoom().
    value_type* GrowFront(std::size_t n) noexcept {
        front_ -= n;
        return data();
    }

private:
    RawPacketConverter::Column<value_type> storage_;
    std::size_t front_ = 0;  // the room in front: storage_[front_, size) are the records
};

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

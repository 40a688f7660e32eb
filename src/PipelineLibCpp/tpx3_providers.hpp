// What the handlers hand to the data callback. A provider is made of parts, one per view it
// carries: each part holds what its view hands out, implements the view and hands itself out
// as it; a view the provider has no part for keeps the default getter, which refuses it. The
// parts share the provider's one IAcquisitionData (a virtual base), whose raw content one of
// the two raw-content parts gives. A provider lives on the delivering thread's stack for the
// length of the callback, and so do the data its parts point into.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "Tpx3Pipeline/RawPacketConverter/config.hpp"
#include "Tpx3Pipeline/RawPacketConverter/dd_toa_tot.hpp"
#include "Tpx3Pipeline/RawPacketConverter/seq_itot_event.hpp"
#include "Tpx3Pipeline/RawPacketConverter/seq_toa_tot.hpp"
#include "vexo/acquisition_metadata.h"
#include "vexo_sdkcpp/acquisition.hpp"

namespace vexo_pipeline::detail {

// The received buffer, for the modes that deliver while they still hold it.
class RawContentPart : public virtual vexo_sdkcpp::IAcquisitionData {
public:
    RawContentPart(const std::byte* data, int size)
        : data_(data), size_(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(size))) {}

    std::pair<const void*, std::size_t> GetRawContent() override { return {data_, size_}; }

private:
    const std::byte* data_;
    std::size_t size_;
};

// For the modes that deliver after the received buffers have gone.
class NoRawContentPart : public virtual vexo_sdkcpp::IAcquisitionData {
public:
    std::pair<const void*, std::size_t> GetRawContent() override {
        throw std::runtime_error("Getting raw content in the current acquisition mode is not supported");
    }
};

// Records laid out as the mode's C struct.
class RecordsPart : public virtual vexo_sdkcpp::IAcquisitionData, public vexo_sdkcpp::ITpx3AcqPktData {
public:
    RecordsPart(const void* records, std::size_t count) : records_(records), count_(count) {}
    template <typename View>
    explicit RecordsPart(const View& view) : RecordsPart(view.data(), view.count) {}

    ITpx3AcqPktData& GetTpx3AcqPktDataImpl() override { return *this; }
    std::size_t GetTpx3PacketCount() const override { return count_; }
    const void* GetTpx3Packets() const override { return records_; }

private:
    const void* records_;
    std::size_t count_;
};

// The columns of a decoded vector view; a column the mode does not have is null.
struct Columns {
    std::size_t length = 0;
    const void* address = nullptr;
    const void* toa = nullptr;
    const void* tot = nullptr;
    const void* itot = nullptr;
    const void* event = nullptr;
    const void* config = nullptr;
};

inline Columns ColumnsOf(const Tpx3Pipeline::RawPacketConverter::DdToaTot::VectorView& v) {
    return {v.vectors.length, v.vectors.address.data(), v.vectors.toa.data(), v.vectors.tot.data()};
}
inline Columns ColumnsOf(const Tpx3Pipeline::RawPacketConverter::SeqToaTot::VectorView& v) {
    return {v.vectors.length, v.vectors.address.data(), v.vectors.toa.data(), v.vectors.tot.data()};
}
inline Columns ColumnsOf(const Tpx3Pipeline::RawPacketConverter::SeqItotEvent::VectorView& v) {
    Columns c{v.vectors.length, v.vectors.address.data()};
    c.itot = v.vectors.itot.data();
    c.event = v.vectors.event.data();
    return c;
}
inline Columns ColumnsOf(const Tpx3Pipeline::RawPacketConverter::Config::VectorView& v) {
    Columns c{v.length, v.address.data()};
    c.config = v.config.data();
    return c;
}

template <typename View>
concept ColumnView = requires(const View& v) { ColumnsOf(v); };

class ColumnsPart : public virtual vexo_sdkcpp::IAcquisitionData, public vexo_sdkcpp::ITpx3AcqVecData {
public:
    template <typename View>
    explicit ColumnsPart(const View& view) : columns_(ColumnsOf(view)) {}

    ITpx3AcqVecData& GetTpx3AcqVecDataImpl() override { return *this; }
    std::size_t GetTpx3VectorLength() const override { return columns_.length; }
    const void* GetTpx3PixelAddressVector() const override { return columns_.address; }
    const void* GetTpx3ToaVector() const override { return columns_.toa; }
    const void* GetTpx3TotVector() const override { return columns_.tot; }
    const void* GetTpx3ItotVector() const override { return columns_.itot; }
    const void* GetTpx3EventVector() const override { return columns_.event; }
    const void* GetTpx3PixelConfVector() const override { return columns_.config; }

private:
    Columns columns_;
};

// The data-driven views carry the shutter start and the buffer's TDC times.
template <typename View>
concept ShutterView = requires(const View& v) {
    v.shutterStart;
    v.tdcToas;
};

class ShutterPart : public virtual vexo_sdkcpp::IAcquisitionData,
                    public vexo_sdkcpp::IShutterMetaData,
                    public vexo_sdkcpp::ITdcMetaData {
public:
    template <typename View>
    explicit ShutterPart(const View& view) : shutterStart_(view.shutterStart), tdcToas_(view.tdcToas) {}

    IShutterMetaData& GetShutterMdImpl() override { return *this; }
    ITdcMetaData& GetTdcMdImpl() override { return *this; }
    std::uint64_t GetShutterRisingTimeTicks() const override { return shutterStart_; }
    const std::uint64_t* GetTdcToas(int i) const override { return List(i).data(); }
    std::uint64_t GetTdcToasCount(int i) const override { return List(i).size(); }

private:
    // An index outside 0..2, negative ones included, is refused as std::array::at refuses it.
    const std::vector<std::uint64_t>& List(int i) const { return tdcToas_.at(static_cast<unsigned>(i)); }

    std::uint64_t shutterStart_;
    const std::array<std::vector<std::uint64_t>, 3>& tdcToas_;
};

class NoShutterPart {
public:
    template <typename View>
    explicit NoShutterPart(const View&) {}
};

class HitCountsPart : public virtual vexo_sdkcpp::IAcquisitionData, public vexo_sdkcpp::ITpx3AcqBinnedCtrs {
public:
    explicit HitCountsPart(std::span<const std::uint64_t> counts) : counts_(counts) {}

    ITpx3AcqBinnedCtrs& GetTpx3AcqBinnedCtrsImpl() override { return *this; }
    std::size_t GetTpx3BinnedCtrsCount() const override { return counts_.size(); }
    const std::uint64_t* GetTpx3BinnedCtrs() const override { return counts_.data(); }

private:
    std::span<const std::uint64_t> counts_;
};

class ItotSumsPart : public virtual vexo_sdkcpp::IAcquisitionData, public vexo_sdkcpp::ITpx3AcqBinnedItots {
public:
    explicit ItotSumsPart(std::span<const std::uint64_t> sums) : sums_(sums) {}

    ITpx3AcqBinnedItots& GetTpx3AcqBinnedItotsImpl() override { return *this; }
    std::size_t GetTpx3BinnedItotsCount() const override { return sums_.size(); }
    const std::uint64_t* GetTpx3BinnedItots() const override { return sums_.data(); }

private:
    std::span<const std::uint64_t> sums_;
};

class BinDescriptorsPart : public virtual vexo_sdkcpp::IAcquisitionData, public vexo_sdkcpp::IBinningMetaData {
public:
    explicit BinDescriptorsPart(std::span<const binning_metadata_struct> descriptors) : descriptors_(descriptors) {}

    IBinningMetaData& GetBinningMdImpl() override { return *this; }
    const void* GetBinDescriptors() const override { return descriptors_.data(); }
    std::size_t GetBinDescriptorCount() const override { return descriptors_.size(); }

private:
    std::span<const binning_metadata_struct> descriptors_;
};

// One buffer decoded on the calling thread and delivered while the handler still holds it:
// its records or its columns, with the shutter start and TDC times where the view has them.
template <typename View>
class DecodedProvider final : public RawContentPart,
                              public std::conditional_t<ColumnView<View>, ColumnsPart, RecordsPart>,
                              public std::conditional_t<ShutterView<View>, ShutterPart, NoShutterPart> {
    using DataPart = std::conditional_t<ColumnView<View>, ColumnsPart, RecordsPart>;
    using TimesPart = std::conditional_t<ShutterView<View>, ShutterPart, NoShutterPart>;

public:
    DecodedProvider(const View& view, const std::byte* raw, int size)
        : RawContentPart(raw, size), DataPart(view), TimesPart(view) {}
};

}  // namespace vexo_pipeline::detail

// Sequential ToA/ToT decoding: raw 20-bit ToA, no extension, nothing kept between buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "Tpx3Pipeline/RawPacketConverter/column.hpp"
#include "Tpx3Pipeline/RawPacketConverter/packet_format.hpp"
#include "Tpx3Pipeline/RawPacketConverter/stateless_decode.hpp"

namespace Tpx3Pipeline::RawPacketConverter::SeqToaTot {

// The layout of the C interface's toa_tot_struct.
struct Record {
    std::uint32_t address;
    std::uint32_t tot;
    std::uint64_t toa;
};
static_assert(sizeof(Record) == 16 && std::is_trivial_v<Record>);

namespace Packets {
inline void Store(Record& record, std::uint64_t packet) noexcept {
    namespace dp = peripherals::timepix3::data_packet;
    record.address = dp::Address(packet);
    record.tot = dp::Tot(packet);
    record.toa = dp::SeqToa(packet);
}
}  // namespace Packets

struct PacketView {
    Column<Record> records;
    std::size_t count = 0;

    const Record* data() const noexcept { return records.data(); }
    std::size_t size() const noexcept { return count; }
};

struct Vectors {
    Column<std::uint32_t> address;
    Column<std::uint16_t> tot;
    Column<std::uint32_t> toa;
    std::size_t length = 0;
};

struct VectorView {
    Vectors vectors;
    std::size_t size() const noexcept { return vectors.length; }
};

class PacketPolicy {
public:
    using View = PacketView;
    explicit PacketPolicy(std::size_t capacity) { view_.records.resize(capacity); }

    std::size_t Decode(const std::byte* first, std::size_t length) {
        Record* out = view_.records.data();
        return view_.count = detail::DecodeDataPacketsStrict(
                   first, length, [out](std::size_t i, std::uint64_t p) { Packets::Store(out[i], p); });
    }
    PacketView CreateView() {
        if (viewCreated_) detail::ThrowViewAlreadyCreated();
        viewCreated_ = true;
        return std::move(view_);
    }

private:
    PacketView view_;
    bool viewCreated_ = false;
};

class VectorPolicy {
public:
    using View = VectorView;
    explicit VectorPolicy(std::size_t capacity) {
        view_.vectors.address.resize(capacity);
        view_.vectors.tot.resize(capacity);
        view_.vectors.toa.resize(capacity);
    }

    std::size_t Decode(const std::byte* first, std::size_t length) {
        namespace dp = peripherals::timepix3::data_packet;
        std::uint32_t* address = view_.vectors.address.data();
        std::uint16_t* tot = view_.vectors.tot.data();
        std::uint32_t* toa = view_.vectors.toa.data();
        return view_.vectors.length = detail::DecodeKeepingType<0>(
                   first, length, [=](std::size_t i, std::uint64_t p) {
                       address[i] = dp::Address(p);
                       tot[i] = static_cast<std::uint16_t>(dp::Tot(p));
                       toa[i] = dp::SeqToa(p);
                   });
    }
    VectorView CreateView() {
        if (viewCreated_) detail::ThrowViewAlreadyCreated();
        viewCreated_ = true;
        return std::move(view_);
    }

private:
    VectorView view_;
    bool viewCreated_ = false;
};

template <typename Policy>
class Logic {
public:
    using View = typename Policy::View;
    View ProcessTpx3Packets(const std::byte* first, const std::byte* last) const {
        const auto length = static_cast<std::size_t>(last - first);
        Policy policy(length / peripherals::timepix3::data_packet::kPacketBytes);
        policy.Decode(first, length);
        return policy.CreateView();
    }
};

}  // namespace Tpx3Pipeline::RawPacketConverter::SeqToaTot

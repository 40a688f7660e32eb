// Sequential ToA/ToT decoding: raw 20-bit ToA, no extension, nothing kept between buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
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

using PacketView = detail::RecordView<Record>;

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

struct VectorLayout {
    using View = VectorView;
    static constexpr unsigned kKeptType = 0;
    static auto Columns(View& v) noexcept {
        return std::tie(v.vectors.address, v.vectors.tot, v.vectors.toa);
    }
    static std::size_t& Length(View& v) noexcept { return v.vectors.length; }
    static void Store(std::size_t i, std::uint64_t p, std::uint32_t* address,
                      std::uint16_t* tot, std::uint32_t* toa) noexcept {
        namespace dp = peripherals::timepix3::data_packet;
        address[i] = dp::Address(p);
        tot[i] = static_cast<std::uint16_t>(dp::Tot(p));
        toa[i] = dp::SeqToa(p);
    }
};

using PacketPolicy = detail::RecordPolicy<Record, Packets::Store>;
using VectorPolicy = detail::ColumnPolicy<VectorLayout>;

template <typename Policy>
using Logic = detail::WholeBufferLogic<Policy>;

}  // namespace Tpx3Pipeline::RawPacketConverter::SeqToaTot

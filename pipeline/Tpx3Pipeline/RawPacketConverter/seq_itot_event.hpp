// Sequential integrated-ToT and event-count decoding; nothing kept between buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>

#include "Tpx3Pipeline/RawPacketConverter/column.hpp"
#include "Tpx3Pipeline/RawPacketConverter/packet_format.hpp"
#include "Tpx3Pipeline/RawPacketConverter/stateless_decode.hpp"

namespace Tpx3Pipeline::RawPacketConverter::SeqItotEvent {

// The layout of the C interface's itot_event_struct.
struct Record {
    std::uint32_t address;
    std::uint32_t itot;
    std::uint64_t event;
};
static_assert(sizeof(Record) == 16 && std::is_trivial_v<Record>);

namespace Packets {
inline void Store(Record& record, std::uint64_t packet) noexcept {
    namespace dp = peripherals::timepix3::data_packet;
    record.address = dp::Address(packet);
    record.itot = dp::Itot(packet);
    record.event = dp::EventCount(packet);
}
}  // namespace Packets

using PacketView = detail::RecordView<Record>;

struct Vectors {
    Column<std::uint32_t> address;
    Column<std::uint16_t> itot;
    Column<std::uint16_t> event;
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
        return std::tie(v.vectors.address, v.vectors.itot, v.vectors.event);
    }
    static std::size_t& Length(View& v) noexcept { return v.vectors.length; }
    static void Store(std::size_t i, std::uint64_t p, std::uint32_t* address,
                      std::uint16_t* itot, std::uint16_t* event) noexcept {
        namespace dp = peripherals::timepix3::data_packet;
        address[i] = dp::Address(p);
        itot[i] = static_cast<std::uint16_t>(dp::Itot(p));
        event[i] = static_cast<std::uint16_t>(dp::EventCount(p));
    }
};

using PacketPolicy = detail::RecordPolicy<Record, Packets::Store>;
using VectorPolicy = detail::ColumnPolicy<VectorLayout>;

template <typename Policy>
using Logic = detail::WholeBufferLogic<Policy>;

}  // namespace Tpx3Pipeline::RawPacketConverter::SeqItotEvent

// Sequential integrated-ToT and event-count decoding; nothing kept between buffers.
#pragma once

#include <cstddef>
#include <cstdint>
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

struct PacketView {
    Column<Record> records;
    std::size_t count = 0;

    const Record* data() const noexcept { return records.data(); }
    std::size_t size() const noexcept { return count; }
};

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
        view_.vectors.itot.resize(capacity);
        view_.vectors.event.resize(capacity);
    }

    std::size_t Decode(const std::byte* first, std::size_t length) {
        namespace dp = peripherals::timepix3::data_packet;
        std::uint32_t* address = view_.vectors.address.data();
        std::uint16_t* itot = view_.vectors.itot.data();
        std::uint16_t* event = view_.vectors.event.data();
        return view_.vectors.length = detail::DecodeKeepingType<0>(
                   first, length, [=](std::size_t i, std::uint64_t p) {
                       address[i] = dp::Address(p);
                       itot[i] = static_cast<std::uint16_t>(dp::Itot(p));
                       event[i] = static_cast<std::uint16_t>(dp::EventCount(p));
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

}  // namespace Tpx3Pipeline::RawPacketConverter::SeqItotEvent

// The Timepix3 48-bit packet stream as the first board family delivers it on its bulk
// endpoint: 6-byte little-endian packets back to back, the packet type in bits 46-47 and the
// pixel address in bits 30-45 of every layout.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "vexo_base/named_type.hpp"

namespace peripherals::timepix3::data_packet {

inline constexpr std::size_t kPacketBytes = 6;
inline constexpr std::uint64_t kPacketBits = 0xFFFF'FFFF'FFFFull;
// Bits 46-47 of a packet; zero for a data packet.
inline constexpr std::uint64_t kTypeBits = 0xC000'0000'0000ull;
inline constexpr std::uint64_t kResetPacket = 0xFFFF'FFFF'FFFFull;

enum class PacketType : unsigned { Data = 0, PixelConfig = 1, Unsupported = 2, Control = 3 };

constexpr unsigned TypeBits(std::uint64_t p) noexcept { return static_cast<unsigned>((p >> 46) & 3u); }
constexpr PacketType TypeOf(std::uint64_t p) noexcept { return static_cast<PacketType>(TypeBits(p)); }

// Fields shared by every layout.
constexpr std::uint32_t Address(std::uint64_t p) noexcept { return static_cast<std::uint32_t>((p >> 30) & 0xFFFFu); }

// Data-driven ToA/ToT layout.
constexpr std::uint32_t FineToa(std::uint64_t p) noexcept { return static_cast<std::uint32_t>(p & 0xFu); }
constexpr std::uint32_t CoarseToa(std::uint64_t p) noexcept { return static_cast<std::uint32_t>((p >> 4) & 0xFFFFu); }
constexpr std::uint32_t Tot(std::uint64_t p) noexcept { return static_cast<std::uint32_t>((p >> 20) & 0x3FFu); }

// Sequential layouts.
constexpr std::uint32_t SeqToa(std::uint64_t p) noexcept { return static_cast<std::uint32_t>(p & 0xFFFFFu); }
constexpr std::uint32_t Itot(std::uint64_t p) noexcept { return static_cast<std::uint32_t>((p >> 4) & 0x3FFFu); }
constexpr std::uint32_t EventCount(std::uint64_t p) noexcept { return static_cast<std::uint32_t>((p >> 20) & 0x3FFu); }

// Pixel-configuration read-back layout.
constexpr std::uint32_t PixelConfig(std::uint64_t p) noexcept { return static_cast<std::uint32_t>((p >> 14) & 0x3Fu); }

// Control packets.
constexpr std::uint32_t ControlTime(std::uint64_t p) noexcept { return static_cast<std::uint32_t>(p & 0xFFFF'FFFFu); }
// Bits 36-38: zero for a time packet, else the TDC lists the time goes to.
constexpr unsigned TdcBits(std::uint64_t p) noexcept { return static_cast<unsigned>((p >> 36) & 7u); }

// Reads exactly the six bytes of one packet.
inline std::uint64_t LoadPacket(const std::byte* p) noexcept {
    std::uint32_t lo;
    std::uint16_t hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 2);
    return lo | (std::uint64_t{hi} << 32);
}

// Reads eight bytes: the packet in bits 0-47, and in bits 48-63 the start of the next one,
// which every field accessor above masks off. The caller guarantees that the two bytes after
// the packet belong to the buffer (they do for every packet but the last one).
inline std::uint64_t LoadPacketWide(const std::byte* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

namespace detail {

// Packet lanes: one, two or four packets, lane 0 first in stream order. They carry plain
// 64-bit lanes; how a decoder maps them onto vector registers is its own business.
struct i64_wrapper {
    std::uint64_t value{};
    static constexpr std::size_t kLanes = 1;
    constexpr std::uint64_t Lane(std::size_t) const noexcept { return value; }
    constexpr void SetLane(std::size_t, std::uint64_t v) noexcept { value = v; }
};

template <std::size_t N>
struct alignas(8 * N) PacketLanes {
    std::array<std::uint64_t, N> lanes{};
    static constexpr std::size_t kLanes = N;
    constexpr std::uint64_t Lane(std::size_t k) const noexcept { return lanes[k]; }
    constexpr void SetLane(std::size_t k, std::uint64_t v) noexcept { lanes[k] = v; }
};

using m128i_wrapper = PacketLanes<2>;
using m256i_wrapper = PacketLanes<4>;

}  // namespace detail

// Loads up to four consecutive packets into a lane wrapper, safely for the buffer's end.
template <typename T>
T unpack_unaligned(const std::byte* first) noexcept {
    T lanes{};
    for (std::size_t k = 0; k < T::kLanes; ++k) lanes.SetLane(k, LoadPacket(first + k * kPacketBytes));
    return lanes;
}

// Calls group(const std::byte* at, w0, w1, w2, w3) for every run of four whole packets that
// can be loaded eight bytes at a time, and single(const std::byte* at, w) for the rest, in
// stream order. Every whole packet is visited exactly once; a tail of 1 to 5 bytes is never
// read, and no load reaches before `first` or past `first + length`.
template <typename Group, typename Single>
inline void ForPackets(const std::byte* first, std::size_t length, Group&& group, Single&& single) {
    const std::size_t n = length / kPacketBytes;
    // The wide loads of a group read two bytes past its fourth packet, so the buffer's last
    // packet is never part of a group.
    const std::size_t groups = n == 0 ? 0 : (n - 1) / 4;
    const std::byte* p = first;
    const std::byte* const groupsEnd = first + groups * 4 * kPacketBytes;
    const std::byte* const end = first + n * kPacketBytes;
    for (; p != groupsEnd; p += 4 * kPacketBytes) {
        group(p, LoadPacketWide(p), LoadPacketWide(p + 6), LoadPacketWide(p + 12),
              LoadPacketWide(p + 18));
    }
    for (; p != end; p += kPacketBytes) single(p, LoadPacket(p));
}

}  // namespace peripherals::timepix3::data_packet

namespace Tpx3Pipeline::RawPacketConverter {

struct HeaderMaskPhantom {};
// One byte per packet of a group of four, byte k for the k-th packet in stream order:
// 0xFF data, 0x0F pixel configuration, 0xF0 unsupported, 0x00 control.
using HeaderMask = vexo::NamedType<unsigned, HeaderMaskPhantom>;

inline constexpr std::array<std::uint8_t, 4> kHeaderMaskByte{0xFF, 0x0F, 0xF0, 0x00};

// Indexed by lane * 4 + packet type: the type's byte already shifted into the lane's place.
inline constexpr std::array<std::uint32_t, 16> kHeaderMaskLaneTable = [] {
    std::array<std::uint32_t, 16> table{};
    for (unsigned lane = 0; lane < 4; ++lane)
        for (unsigned type = 0; type < 4; ++type)
            table[lane * 4 + type] = std::uint32_t{kHeaderMaskByte[type]} << (8 * lane);
    return table;
}();

// The mask of one packet decoded alone: 255, 15, 240 or 0.
constexpr HeaderMask HeaderMaskOf(std::uint64_t packet) noexcept {
    return HeaderMask{kHeaderMaskLaneTable[peripherals::timepix3::data_packet::TypeBits(packet)]};
}

constexpr HeaderMask HeaderMaskOf(std::uint64_t w0, std::uint64_t w1, std::uint64_t w2,
                                  std::uint64_t w3) noexcept {
    using peripherals::timepix3::data_packet::TypeBits;
    return HeaderMask{kHeaderMaskLaneTable[TypeBits(w0)] | kHeaderMaskLaneTable[4 + TypeBits(w1)] |
                      kHeaderMaskLaneTable[8 + TypeBits(w2)] | kHeaderMaskLaneTable[12 + TypeBits(w3)]};
}

// Number of data packets of a group whose bytes are each 0x00 or 0xFF.
inline unsigned DataPacketCount(HeaderMask mask) {
    const unsigned m = mask.Get();
    for (unsigned k = 0; k < 4; ++k) {
        const unsigned byte = (m >> (8 * k)) & 0xFFu;
        if (byte != 0x00u && byte != 0xFFu)
            throw std::domain_error("Header mask contains unsupported packet type!");
    }
    return static_cast<unsigned>(std::popcount(m)) / 8;
}

}  // namespace Tpx3Pipeline::RawPacketConverter

// The walk shared by the decoders that keep nothing between buffers (sequential modes and
// pixel-configuration read-back).
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "Tpx3Pipeline/RawPacketConverter/packet_format.hpp"

namespace Tpx3Pipeline::RawPacketConverter::detail {

// Stores every packet of type `kType` and skips all others. Each packet is written at the
// next free index whatever its type, and the index only moves on for a kept one: no branch
// per packet, and the write never passes the capacity since the index never passes the
// number of packets seen.
template <unsigned kType, typename Writer>
std::size_t DecodeKeepingType(const std::byte* first, std::size_t length, Writer write) {
    namespace dp = peripherals::timepix3::data_packet;
    std::size_t n = 0;
    auto keep = [&](std::uint64_t packet) {
        write(n, packet);
        n += dp::TypeBits(packet) == kType;
    };
    dp::ForPackets(
        first, length,
        [&](const std::byte*, std::uint64_t w0, std::uint64_t w1, std::uint64_t w2, std::uint64_t w3) {
            keep(w0);
            keep(w1);
            keep(w2);
            keep(w3);
        },
        [&](const std::byte*, std::uint64_t w) { keep(w); });
    return n;
}

// Stores data packets, skips control packets, and fails the buffer on any other type
// ("Header mask contains unsupported packet type!"): the record modes' rule.
template <typename Writer>
std::size_t DecodeDataPacketsStrict(const std::byte* first, std::size_t length, Writer write) {
    namespace dp = peripherals::timepix3::data_packet;
    std::size_t n = 0;
    auto mixed = [&](HeaderMask mask, const std::uint64_t* packets, unsigned lanes) {
        DataPacketCount(mask);  // throws on a type-1 or type-2 packet
        for (unsigned k = 0; k < lanes; ++k) {
            write(n, packets[k]);
            n += dp::TypeBits(packets[k]) == 0;
        }
    };
    dp::ForPackets(
        first, length,
        [&](const std::byte*, std::uint64_t w0, std::uint64_t w1, std::uint64_t w2, std::uint64_t w3) {
            if (((w0 | w1 | w2 | w3) & dp::kTypeBits) == 0) {
                write(n, w0);
                write(n + 1, w1);
                write(n + 2, w2);
                write(n + 3, w3);
                n += 4;
            } else {
                const std::uint64_t packets[4] = {w0, w1, w2, w3};
                mixed(HeaderMaskOf(w0, w1, w2, w3), packets, 4);
            }
        },
        [&](const std::byte*, std::uint64_t w) { mixed(HeaderMaskOf(w), &w, 1); });
    return n;
}

[[noreturn]] void ThrowViewAlreadyCreated();

}  // namespace Tpx3Pipeline::RawPacketConverter::detail

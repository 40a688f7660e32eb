/*
 * Packs fields into 48-bit packets held in the low bits of a 64-bit integer, then serialises them
 * to bytes. The type sits in bits 46-47, and address-bearing packets share one helper. Pixel
 * fields are masked to their width, so oversized values wrap instead of spilling into a neighbour.
 */
#include "packet_encoders.hpp"

#include <stdexcept>

namespace vexo_test::tpx3 {

namespace {

constexpr std::uint64_t kTypeControl = std::uint64_t{3} << 46;

std::uint64_t WithAddress(std::uint64_t type, std::uint32_t address) {
    // Widening comes before the shift, as a 16-bit address moved up by 30 does not fit in 32 bits.
    return (type << 46) | (std::uint64_t{address & 0xFFFFu} << 30);
}

}  // namespace

std::uint64_t DdPacket(std::uint32_t address, std::uint32_t tot, std::uint32_t coarseToa,
                       std::uint32_t fineToa) {
    // DdPacket(1, 2, 3, 4) gives 0x40200034.
    return WithAddress(0, address) | (std::uint64_t{tot & 0x3FFu} << 20) |
           (std::uint64_t{coarseToa & 0xFFFFu} << 4) | (fineToa & 0xFu);
}

std::uint64_t SeqToaTotPacket(std::uint32_t address, std::uint32_t tot, std::uint32_t toa) {
    // Same bits as DdPacket with toa = (coarse << 4) | fine; the packet alone does not tell the
    // layouts apart.
    return WithAddress(0, address) | (std::uint64_t{tot & 0x3FFu} << 20) | (toa & 0xFFFFFu);
}

std::uint64_t SeqItotEventPacket(std::uint32_t address, std::uint32_t itot, std::uint32_t event) {
    return WithAddress(0, address) | (std::uint64_t{event & 0x3FFu} << 20) |
           (std::uint64_t{itot & 0x3FFFu} << 4);
}

std::uint64_t PixelConfigPacket(std::uint32_t address, std::uint32_t config) {
    return WithAddress(1, address) | (std::uint64_t{config & 0x3Fu} << 14);
}

std::uint64_t UnsupportedPacket(std::uint32_t address) { return WithAddress(2, address); }

std::uint64_t TimePacket(std::uint32_t time) { return kTypeControl | time; }

std::uint64_t TdcPacket(unsigned lists, std::uint32_t time) {
    // Zero would encode a plain time packet, and values above 7 would set bits beyond 38.
    if (lists == 0 || lists > 7) throw std::invalid_argument("a TDC packet names one to three lists");
    return kTypeControl | (std::uint64_t{lists} << 36) | time;
}

std::uint64_t ResetPacket() { return 0xFFFF'FFFF'FFFFull; }

void Append(std::vector<std::byte>& stream, std::uint64_t packet) {
    // Least significant byte first: 0x40200034 becomes 34 00 20 40 00 00.
    for (std::size_t i = 0; i < kPacketBytes; ++i)
        stream.push_back(static_cast<std::byte>((packet >> (8 * i)) & 0xFFu));
}

std::vector<std::byte> Stream(std::initializer_list<std::uint64_t> packets) {
    return Stream(std::span<const std::uint64_t>(packets.begin(), packets.size()));
}

std::vector<std::byte> Stream(std::span<const std::uint64_t> packets) {
    std::vector<std::byte> stream;
    stream.reserve(packets.size() * kPacketBytes);
    for (std::uint64_t packet : packets) Append(stream, packet);
    return stream;
}

}  // namespace vexo_test::tpx3

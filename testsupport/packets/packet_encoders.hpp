// Encoders for every Timepix3 packet kind, the inverse of the decoders: tests and benchmarks
// build their streams from these instead of spelling out bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace vexo_test::tpx3 {

inline constexpr std::size_t kPacketBytes = 6;

// Type 0, data-driven layout: fine ToA bits 0-3, coarse ToA 4-19, ToT 20-29, address 30-45.
std::uint64_t DdPacket(std::uint32_t address, std::uint32_t tot, std::uint32_t coarseToa,
                       std::uint32_t fineToa);
// Type 0, sequential ToA/ToT layout: ToA bits 0-19, ToT 20-29, address 30-45.
std::uint64_t SeqToaTotPacket(std::uint32_t address, std::uint32_t tot, std::uint32_t toa);
// Type 0, sequential iToT/event layout: iToT bits 4-17, event count 20-29, address 30-45.
std::uint64_t SeqItotEventPacket(std::uint32_t address, std::uint32_t itot, std::uint32_t event);
// Type 1: configuration bits 14-19, address 30-45.
std::uint64_t PixelConfigPacket(std::uint32_t address, std::uint32_t config);
// Type 2: unsupported in every mode.
std::uint64_t UnsupportedPacket(std::uint32_t address);
// Type 3 time packet: bits 0-31 the time in coarse ticks, bits 36-38 zero.
std::uint64_t TimePacket(std::uint32_t time);
// Type 3 TDC packet: `lists` bit k (k = 0..2) sends the time to TDC list k; must not be 0.
std::uint64_t TdcPacket(unsigned lists, std::uint32_t time);
// Type 3 reset packet: all 48 bits set.
std::uint64_t ResetPacket();

void Append(std::vector<std::byte>& stream, std::uint64_t packet);
std::vector<std::byte> Stream(std::initializer_list<std::uint64_t> packets);
std::vector<std::byte> Stream(std::span<const std::uint64_t> packets);

}  // namespace vexo_test::tpx3

// A seeded, deterministic generator of data-driven Timepix3 streams with known truth: every
// hit's full 64-bit time and every TDC time are recorded, so a decoder's output can be
// compared with what the device meant, not with another decoder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "test_buffers.hpp"

namespace vexo_test {

// The first family's full transfer: 252 packets of 15,360 bytes.
inline constexpr std::size_t kFullTransferBytes = 3'870'720;

struct StreamOptions {
    std::uint64_t seed = 1;
    // Mean data packets per coarse tick (25 ns); gaps are drawn around 1 / hitsPerTick.
    double hitsPerTick = 0.25;
    // A hit is emitted up to this many ticks later than its time of arrival.
    std::uint32_t maxDisorderTicks = 64;
    // A time packet every this many ticks (0: none but the shutter's first one).
    std::uint64_t timePacketPeriodTicks = 0x2000;
    // Mean TDC packets per coarse tick.
    double tdcPerTick = 0.0005;
    // The shutter's start in coarse ticks, below 2^32 (the time packets carry 32 bits).
    std::uint64_t shutterStartTicks = 0x2345'0000;
    std::uint64_t shutterLengthTicks = 400'000;
    // Hits sent ahead of the shutter's first control packet (their times precede its start).
    std::size_t leadingHits = 0;
    // Full buffers are this long; the shutter ends with a shorter one.
    std::size_t fullBufferBytes = kFullTransferBytes;
};

struct ExpectedHit {
    std::uint32_t address;
    std::uint32_t tot;
    std::uint64_t toa;  // (extended coarse << 4) | fine
    friend bool operator==(const ExpectedHit&, const ExpectedHit&) = default;
};

struct GeneratedShutter {
    std::vector<std::byte> stream;
    // Data packets in stream order with their true times.
    std::vector<ExpectedHit> hits;
    // TDC times, in record units.
    std::array<std::vector<std::uint64_t>, 3> tdcToas;
    // In record units (the first control packet's bits 0-31, shifted left by 4).
    std::uint64_t shutterStart = 0;
    // The stream cut as the device cuts it: full buffers and a shorter last one.
    std::vector<std::size_t> bufferSizes;

    std::size_t PacketCount() const { return stream.size() / 6; }
    // Bytes of buffer i.
    std::vector<std::byte> BufferBytes(std::size_t i) const;
    // Fresh tracked buffers, one per cut, in order.
    std::vector<DataBuffer> MakeBuffers() const;
};

GeneratedShutter GenerateShutter(const StreamOptions& options);

// A seeded sequential readout, as the chip sends it after each frame of a sequential mode:
// each frame opens with a control packet (a time packet with the frame's start) and then
// reads out the pixels hit in that frame, one type-0 packet each in address order. ToA/ToT
// frames carry a 20-bit ToA and a ToT per pixel; iToT/event frames an integrated ToT and an
// event count.
enum class SequentialLayout { toa_tot, itot_event };

struct SequentialOptions {
    std::uint64_t seed = 1;
    SequentialLayout layout = SequentialLayout::toa_tot;
    std::size_t frames = 8;
    // The share of the chip's 65,536 pixels hit in a frame.
    double occupancy = 0.25;
    // Frames start this many ticks apart.
    std::uint64_t framePeriodTicks = 4'000'000;
};

struct SequentialReadout {
    std::vector<std::byte> stream;
    // The type-0 packets of the stream, in order, as 48-bit words.
    std::vector<std::uint64_t> dataPackets;
};

SequentialReadout GenerateSequentialReadout(const SequentialOptions& options);

// Cuts `length` bytes into full buffers and a shorter last one. A length that is a multiple
// of the full size ends with an empty buffer.
std::vector<std::size_t> CutIntoBuffers(std::size_t length, std::size_t fullBufferBytes);

}  // namespace vexo_test

// Sequential integrated-ToT and event-count decoding; nothing kept between buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Tpx3Pipeline/RawPacketConverter/column.hpp"
#include "Tpx3Pipeline/RawPacketConverter/packet_format.hpp"
#include "Tpx3Pipeline/RawPacketConverter/stateless_decode.hpp"

namespace Tpx3Pipeline::RawPacketConverter {

// The layout of the C interface's itot_event_struct.
struct SeqItotEventRecord {
    // The AVX2 kernel writes each record as 16 raw bytes, address, itot, then event, so field
    // order and widths must match its ItotEvent layout.
    std::uint32_t address;
    std::uint32_t itot;
    // Only the low 10 bits can be set; the kernel zeroes the upper 32 along with the rest.
    std::uint64_t event;
};

struct SeqItotEventVectors {
    Column<std::uint32_t> address;
    // Itot() masks with 0x3FFF, so values stop at 16383 and 16 bits lose nothing.
    Column<std::uint16_t> itot;
    Column<std::uint16_t> event;
    std::size_t length = 0;
};

using SeqItotEvent = detail::SequentialMode<SeqItotEventRecord, SeqItotEventVectors,
                                            peripherals::timepix3::data_packet::Itot,
                                            peripherals::timepix3::data_packet::EventCount,
                                            &simd::Kernels::seqItotEvent>;

}  // namespace Tpx3Pipeline::RawPacketConverter

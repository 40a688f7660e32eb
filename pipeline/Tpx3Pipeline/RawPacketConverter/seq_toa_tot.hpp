// Sequential ToA/ToT decoding: raw 20-bit ToA, no extension, nothing kept between buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Tpx3Pipeline/RawPacketConverter/column.hpp"
#include "Tpx3Pipeline/RawPacketConverter/packet_format.hpp"
#include "Tpx3Pipeline/RawPacketConverter/stateless_decode.hpp"

namespace Tpx3Pipeline::RawPacketConverter {

// The layout of the C interface's toa_tot_struct.
struct SeqToaTotRecord {
    std::uint32_t address;
    std::uint32_t tot;
    std::uint64_t toa;
};

struct SeqToaTotVectors {
    Column<std::uint32_t> address;
    Column<std::uint16_t> tot;
    Column<std::uint32_t> toa;
    std::size_t length = 0;
};

using SeqToaTot = detail::SequentialMode<SeqToaTotRecord, SeqToaTotVectors, peripherals::timepix3::data_packet::Tot,
                                         peripherals::timepix3::data_packet::SeqToa, &simd::Kernels::seqToaTot>;

}  // namespace Tpx3Pipeline::RawPacketConverter

// Pixel-configuration read-back decoding: six configuration bits per pixel from the type-1
// packets of a buffer; every other packet is skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>

#include "Tpx3Pipeline/RawPacketConverter/column.hpp"
#include "Tpx3Pipeline/RawPacketConverter/packet_format.hpp"
#include "Tpx3Pipeline/RawPacketConverter/stateless_decode.hpp"

namespace Tpx3Pipeline::RawPacketConverter::Config {

struct VectorView {
    Column<std::uint32_t> address;
    Column<std::uint8_t> config;
    // Only the first `length` elements of each column hold decoded values. The columns themselves
    // are sized to the buffer's packet capacity and not zero-filled, so elements past `length` are
    // indeterminate.
    std::size_t length = 0;

    std::size_t size() const noexcept { return length; }
};

struct VectorLayout {
    using View = VectorView;
    // The type that the data-driven decoder rejects as "CFG" is the one kept here.
    static constexpr unsigned kKeptType = 1;
    // Same order as the pointer parameters of Store: address, then config.
    static auto Columns(View& v) noexcept { return std::tie(v.address, v.config); }
    static std::size_t& Length(View& v) noexcept { return v.length; }
    static void Store(std::size_t i, std::uint64_t p, std::uint32_t* address, std::uint8_t* config) noexcept {
        namespace dp = peripherals::timepix3::data_packet;
        address[i] = dp::Address(p);
        // The six configuration bits fit in one byte.
        config[i] = static_cast<std::uint8_t>(dp::PixelConfig(p));
    }
};

using VectorPolicy = detail::ColumnPolicy<VectorLayout>;

template <typename Policy>
using Logic = detail::WholeBufferLogic<Policy>;

}  // namespace Tpx3Pipeline::RawPacketConverter::Config

// Pixel-configuration read-back decoding: six configuration bits per pixel from the type-1
// packets of a buffer; every other packet is skipped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Tpx3Pipeline/RawPacketConverter/column.hpp"
#include "Tpx3Pipeline/RawPacketConverter/packet_format.hpp"
#include "Tpx3Pipeline/RawPacketConverter/stateless_decode.hpp"

namespace Tpx3Pipeline::RawPacketConverter::Config {

struct VectorView {
    Column<std::uint32_t> address;
    Column<std::uint8_t> config;
    std::size_t length = 0;

    std::size_t size() const noexcept { return length; }
};

class VectorPolicy {
public:
    using View = VectorView;
    explicit VectorPolicy(std::size_t capacity) {
        view_.address.resize(capacity);
        view_.config.resize(capacity);
    }

    std::size_t Decode(const std::byte* first, std::size_t length) {
        namespace dp = peripherals::timepix3::data_packet;
        std::uint32_t* address = view_.address.data();
        std::uint8_t* config = view_.config.data();
        return view_.length = detail::DecodeKeepingType<1>(first, length, [=](std::size_t i, std::uint64_t p) {
                   address[i] = dp::Address(p);
                   config[i] = static_cast<std::uint8_t>(dp::PixelConfig(p));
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

}  // namespace Tpx3Pipeline::RawPacketConverter::Config

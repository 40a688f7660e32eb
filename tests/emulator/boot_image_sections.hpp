// The sections and entry point of a well-formed FX3 boot image, for tests that download it
// request by request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vexo_emu::test {

struct Section {
    std::uint32_t address;
    std::span<const std::uint8_t> data;
};

inline std::uint32_t Le32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

// Splits a checksummed FX3 boot image into its sections and entry point.
inline std::vector<Section> Sections(std::span<const std::uint8_t> image, std::uint32_t* entry) {
    std::vector<Section> sections;
    std::size_t at = 4;
    for (;;) {
        const std::uint32_t words = Le32(image, at);
        const std::uint32_t address = Le32(image, at + 4);
        at += 8;
        if (words == 0) {
            *entry = address;
            return sections;
        }
        sections.push_back({address, image.subspan(at, words * 4u)});
        at += words * 4u;
    }
}

}  // namespace vexo_emu::test

// Layout of the placeholder application images: ordinary FX3 boot images whose first section
// starts, at the program entry point, with an identity block naming the device type the image
// is built for. The emulated controller reads that block from its RAM when the boot loader is
// told to jump, and starts the application only when the type matches its board.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vexo_firmware {

// Identity block (little-endian): magic[8], device type (u32), firmware identifier (8 bytes,
// zero-padded), image version (u32).
inline constexpr std::array<std::uint8_t, 8> kIdentityMagic = {'V', 'X', 'F', 'W', 'I', 'D', '0', '1'};
inline constexpr std::size_t kIdentitySize = 24;
inline constexpr std::uint32_t kEntryPoint = 0x40003000;     // first section, FX3 system RAM
inline constexpr std::uint32_t kDataSection = 0x40040000;    // second section
inline constexpr std::uint32_t kImageVersion = 0x00010000;

struct Identity {
    int device_type = 0;
    std::string firmware_id;  // "BNDK" or "KOLP"
    std::uint32_t version = 0;
};

inline std::optional<Identity> ParseIdentity(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kIdentitySize) return std::nullopt;
    for (std::size_t i = 0; i < kIdentityMagic.size(); ++i)
        if (bytes[i] != kIdentityMagic[i]) return std::nullopt;
    auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
               (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
               (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
    };
    Identity id;
    id.device_type = static_cast<int>(u32(8));
    for (std::size_t i = 12; i < 20 && bytes[i] != 0; ++i) id.firmware_id.push_back(static_cast<char>(bytes[i]));
    id.version = u32(20);
    return id;
}

// The firmware identifier the application of a device type reports (types 3, 7, 8: "KOLP").
inline std::string FirmwareIdOf(int device_type) {
    return (device_type == 3 || device_type == 7 || device_type == 8) ? "KOLP" : "BNDK";
}

// Builds the placeholder image of a device type in the FX3 boot-image format: "CY",
// bImageCTL 0 (executable), bImageType 0xB0, two sections, the termination section with the
// entry point, and the checksum over all section data words.
inline std::vector<std::uint8_t> BuildPlaceholderImage(int device_type) {
    std::vector<std::uint8_t> image = {'C', 'Y', 0x00, 0xB0};
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) image.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    std::uint32_t checksum = 0;
    auto section = [&](std::uint32_t address, const std::vector<std::uint8_t>& data) {
        put32(static_cast<std::uint32_t>(data.size() / 4));
        put32(address);
        image.insert(image.end(), data.begin(), data.end());
        for (std::size_t i = 0; i < data.size(); i += 4)
            checksum += static_cast<std::uint32_t>(data[i]) | (static_cast<std::uint32_t>(data[i + 1]) << 8) |
                        (static_cast<std::uint32_t>(data[i + 2]) << 16) |
                        (static_cast<std::uint32_t>(data[i + 3]) << 24);
    };

    // Code section: identity block, then deterministic filler so that every image spans many
    // control-packet pieces and differs from the other types' images.
    std::vector<std::uint8_t> code(kIdentityMagic.begin(), kIdentityMagic.end());
    for (int i = 0; i < 4; ++i) code.push_back(static_cast<std::uint8_t>(device_type >> (8 * i)));
    const std::string id = FirmwareIdOf(device_type);
    for (std::size_t i = 0; i < 8; ++i) code.push_back(i < id.size() ? static_cast<std::uint8_t>(id[i]) : 0);
    for (int i = 0; i < 4; ++i) code.push_back(static_cast<std::uint8_t>(kImageVersion >> (8 * i)));
    const std::size_t code_size = 12288 + 256 * static_cast<std::size_t>(device_type);
    std::uint32_t state = 0x9E3779B9u * static_cast<std::uint32_t>(device_type);
    while (code.size() < code_size) {
        state = state * 1664525u + 1013904223u;  // LCG: reproducible across builds
        code.push_back(static_cast<std::uint8_t>(state >> 24));
    }
    section(kEntryPoint, code);

    std::vector<std::uint8_t> data(2048);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>((i * 7 + static_cast<std::size_t>(device_type)) & 0xFF);
    section(kDataSection, data);

    put32(0);            // termination section: no data ...
    put32(kEntryPoint);  // ... and the program entry point
    put32(checksum);
    return image;
}

}  // namespace vexo_firmware

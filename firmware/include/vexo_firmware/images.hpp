// The application firmware images carried inside the build, one per device type 1..8, and
// the file name under which each type's image may be supplied in the working directory.
// The images are generated at build time (placeholders in the controller's boot-image format,
// see placeholder.hpp).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vexo_firmware {

// The embedded image of a device type; empty for any other value.
std::span<const std::uint8_t> EmbeddedImage(int device_type);

// "cyfxbndk_v3_2.img" for type 5; empty for any other value.
std::string_view ImageFileName(int device_type);

}  // namespace vexo_firmware

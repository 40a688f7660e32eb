// The eight supported detector types. The board revision of the USB device descriptor, read
// together with the firmware identifier, selects one; it then selects the family objects, the
// device model and the controller's application firmware image.
#pragma once

#include <cstdint>

namespace vexo_usbdev {

// Values are not grouped by family: 3, 7 and 8 are the second family's. 0 does not occur.
enum class DeviceType : std::uint32_t {
    brindak_v2_x = 1,
    brindak_v3_0 = 2,
    kolp_v2_0_1 = 3,
    brindak_v3_1 = 4,
    brindak_v3_2 = 5,
    brindak_v3_3 = 6,
    kolp_v2_1_0 = 7,
    kolp_v2_1_1 = 8,
};

}  // namespace vexo_usbdev

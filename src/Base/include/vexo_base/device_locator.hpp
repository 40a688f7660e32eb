// The device locators callers write: "usb:ix:<n>" names the n-th detector in enumeration order
// (from 0), "usb:sn:<serial>" the detector with that serial number.
#pragma once

#include <string>
#include <string_view>

namespace vexo {

struct DeviceLocator {
    enum class Kind { Index, SerialNumber };
    Kind kind = Kind::Index;
    int index = 0;       // for Kind::Index
    std::string serial;  // for Kind::SerialNumber, never empty
};

// True when `text` begins with one of the two prefixes; what follows is checked by
// ParseDeviceLocator when the device is looked up.
bool HasDeviceLocatorPrefix(std::string_view text) noexcept;

// Throws std::runtime_error "Invalid device locator" for neither form, "Invalid locator index"
// for an index that is not decimal digits inside the int range (a negative one included) and
// "Invalid locator sn" for an empty serial number.
DeviceLocator ParseDeviceLocator(std::string_view text);

}  // namespace vexo

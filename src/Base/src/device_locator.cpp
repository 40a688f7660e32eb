/*
 * Tells the two locator forms apart by their prefix and turns the rest into an index or a serial
 * number. The prefix check accepts text that the parser may still refuse, such as "usb:ix:" with
 * no digits, so a caller that has checked must still expect an exception. Prefixes match
 * case-sensitively and only at the very start.
 */
#include "vexo_base/device_locator.hpp"

#include <climits>
#include <stdexcept>

namespace vexo {
namespace {

constexpr std::string_view kIndexPrefix = "usb:ix:";
constexpr std::string_view kSerialPrefix = "usb:sn:";

// An optional '-' is read so that a negative index is refused as such ("-0" is 0).
int ParseIndex(std::string_view text) {
    std::size_t pos = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) ++pos;
    // Refuses an empty text and a lone '-'.
    if (pos == text.size()) throw std::runtime_error("Invalid locator index");
    long long value = 0;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c < '0' || c > '9') throw std::runtime_error("Invalid locator index");
        value = value * 10 + (c - '0');
        // Checked after each digit, so value is at most INT_MAX before the next multiplication and
        // cannot overflow, however long the text.
        if (value > INT_MAX) throw std::runtime_error("Invalid locator index");
    }
    if (negative && value != 0) throw std::runtime_error("Invalid locator index");
    return static_cast<int>(value);
}

}  // namespace

bool HasDeviceLocatorPrefix(std::string_view text) noexcept {
    return text.starts_with(kIndexPrefix) || text.starts_with(kSerialPrefix);
}

DeviceLocator ParseDeviceLocator(std::string_view text) {
    DeviceLocator locator;
    if (text.starts_with(kIndexPrefix)) {
        locator.kind = DeviceLocator::Kind::Index;
        locator.index = ParseIndex(text.substr(kIndexPrefix.size()));
    } else if (text.starts_with(kSerialPrefix)) {
        locator.kind = DeviceLocator::Kind::SerialNumber;
        locator.serial = std::string(text.substr(kSerialPrefix.size()));
        if (locator.serial.empty()) throw std::runtime_error("Invalid locator sn");
    } else {
        throw std::runtime_error("Invalid device locator");
    }
    return locator;
}

}  // namespace vexo

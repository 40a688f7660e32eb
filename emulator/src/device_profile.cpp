// Device types, their board revisions and the textual device profile of the launcher and the C
// interface.
#include <charconv>
#include <stdexcept>
#include <string>

#include "vexo_emu/emulator.hpp"

namespace vexo_emu {
namespace {

// The revision is in BCD, as in the USB device descriptor, so 0x0302 reads as 3.02.
struct TypeRow {
    int type;
    Family family;
    std::uint16_t revision;
};

// Board revision (bcdDevice) per device type; type 1 also answers to 0x0203.
constexpr TypeRow kTypes[] = {
    {1, Family::kBrindak, 0x0202}, {2, Family::kBrindak, 0x0300}, {3, Family::kKolp, 0x0201},
    {4, Family::kBrindak, 0x0301}, {5, Family::kBrindak, 0x0302}, {6, Family::kBrindak, 0x0303},
    {7, Family::kKolp, 0x0210},    {8, Family::kKolp, 0x0211},
};

// The returned reference points into the constant table and stays valid for the whole run. An
// unknown type throws, which FamilyOf and BoardRevisionOf pass on to their callers.
const TypeRow& RowOf(int device_type) {
    for (const TypeRow& row : kTypes)
        if (row.type == device_type) return row;
    throw std::invalid_argument("Unknown device type " + std::to_string(device_type));
}

// Accepts decimal or 0x-prefixed hexadecimal, so "16" and "0x10" both give 16. The key serves only
// for the error message.
long ParseNumber(std::string_view key, std::string_view text) {
    int base = 10;
    // A bare "0x" is too short to count as a prefix; it is then read as decimal, stops at the x
    // and is rejected.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole text must be used up: "12ms", an empty value, a leading space and a number too
    // large for long all throw. A minus sign is accepted, so keys that need a lower limit check it
    // themselves.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        throw std::invalid_argument("Bad value for \"" + std::string(key) + "\" in device profile");
    return value;
}

}  // namespace

std::uint16_t DetectorVendorId() { return VEXO_USB_VENDOR_ID; }
std::uint16_t DetectorProductId() { return VEXO_USB_PRODUCT_ID; }

Family FamilyOf(int device_type) { return RowOf(device_type).family; }
std::uint16_t BoardRevisionOf(int device_type) { return RowOf(device_type).revision; }

// An unset field matches anything, so a match with no fields set applies to every request.
bool RequestMatch::Matches(const SetupPacket& setup) const {
    return (!request_type || *request_type == setup.request_type) && (!request || *request == setup.request) &&
           (!value || *value == setup.value) && (!index || *index == setup.index);
}

// Reads "key=value" items separated by commas, such as "type=3,serial=A1,boot=1". Keys not given
// keep the defaults of DeviceProfile. A repeated key overwrites the earlier value, except for
// stream and ports, which append. Any bad item throws, so no partly filled profile is returned.
DeviceProfile ParseDeviceProfile(std::string_view text) {
    DeviceProfile profile;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        // Empty items are skipped, which allows a trailing or doubled comma.
        if (item.empty()) continue;
        // Splits at the first equals sign, so a value may contain more of them: "serial=A=B" gives
        // "A=B". A comma cannot be part of a value.
        const std::size_t eq = item.find('=');
        if (eq == std::string_view::npos)
            throw std::invalid_argument("Device profile item \"" + std::string(item) + "\" has no value");
        const std::string_view key = item.substr(0, eq);
        const std::string_view value = item.substr(eq + 1);
        if (key == "type") {
            profile.device_type = static_cast<int>(ParseNumber(key, value));
            // Called only for its exception: an unknown type is rejected here, while the profile
            // is being read.
            RowOf(profile.device_type);
        } else if (key == "serial") {
            profile.serial = std::string(value);
        } else if (key == "rev") {
            profile.board_revision = static_cast<std::uint16_t>(ParseNumber(key, value));
        } else if (key == "speed") {
            profile.speed = static_cast<unsigned>(ParseNumber(key, value));
        } else if (key == "boot") {
            profile.boot_loader = ParseNumber(key, value) != 0;
        } else if (key == "openable") {
            profile.openable = ParseNumber(key, value) != 0;
        } else if (key == "bus") {
            profile.bus = static_cast<std::uint8_t>(ParseNumber(key, value));
        } else if (key == "vid") {
            profile.vendor_id = static_cast<std::uint16_t>(ParseNumber(key, value));
        } else if (key == "pid") {
            profile.product_id = static_cast<std::uint16_t>(ParseNumber(key, value));
        } else if (key == "manufacturer") {
            profile.manufacturer = std::string(value);
        } else if (key == "product") {
            profile.product = std::string(value);
        } else if (key == "reenum") {
            profile.reenumerate_after_download = ParseNumber(key, value) != 0;
        } else if (key == "reattach") {
            profile.reattach_delay = std::chrono::milliseconds(ParseNumber(key, value));
        } else if (key == "chips") {
            profile.chips = static_cast<unsigned>(ParseNumber(key, value));
            if (profile.chips == 0 || profile.chips > 248) throw std::invalid_argument("Bad value for \"chips\" in device profile");
        } else if (key == "items") {
            profile.firmware_items = ParseNumber(key, value) != 0;
        } else if (key == "fps") {
            const long fps = ParseNumber(key, value);
            // The lower limit prevents a division by zero, and the upper one keeps the interval
            // from rounding down to 0.
            if (fps <= 0 || fps > 1'000'000) throw std::invalid_argument("Bad value for \"fps\" in device profile");
            // Whole microseconds, rounded down: 30 frames per second gives 33333. This is the same
            // field that frame_interval sets, so the later of the two keys decides.
            profile.frame_interval = std::chrono::microseconds(1'000'000 / fps);
        } else if (key == "frame_interval") {
            const long ms = ParseNumber(key, value);
            // Zero is accepted here, unlike for fps.
            if (ms < 0) throw std::invalid_argument("Bad value for \"frame_interval\" in device profile");
            profile.frame_interval = std::chrono::milliseconds(ms);
        } else if (key == "monitor_period") {
            const long ms = ParseNumber(key, value);
            if (ms < 0) throw std::invalid_argument("Bad value for \"monitor_period\" in device profile");
            profile.monitor_period = std::chrono::milliseconds(ms);
        } else if (key == "stream") {
            // One value per key; several streams need the key repeated, and they keep their order.
            profile.streams.push_back(static_cast<std::uint8_t>(ParseNumber(key, value)));
        } else if (key == "ports") {
            // A dotted path such as "1.4.2" appends 1, 4 and 2. An empty value adds nothing, and
            // "1..2" throws because the middle part is not a number.
            std::string_view rest = value;
            while (!rest.empty()) {
                const std::size_t dot = rest.find('.');
                profile.ports.push_back(static_cast<std::uint8_t>(ParseNumber(key, rest.substr(0, dot))));
                rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
            }
        } else {
            // Unknown keys are errors, so a misspelled one is reported instead of silently leaving
            // a default in place.
            throw std::invalid_argument("Unknown device profile key \"" + std::string(key) + "\"");
        }
    }
    return profile;
}

}  // namespace vexo_emu

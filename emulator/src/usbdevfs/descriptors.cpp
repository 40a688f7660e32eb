/*
 * Builds the USB descriptors of the emulated device and its hubs, and presents them in the two
 * forms a host sees. A device profile becomes a set of raw byte vectors, which the lookup serves
 * to control requests and which, joined into one blob, is parsed back into sysfs attributes. Hubs
 * are put together from the same device and configuration builders and answer their own control
 * requests through the same lookup. The speed in Mbit/s runs through all of it and selects packet
 * sizes, companion descriptors, power units and interval units.
 */
#include "usbdevfs/descriptors.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <stdexcept>

namespace vexo_emu::usbdevfs {
namespace {

constexpr std::uint8_t kTypeDevice = 1;
constexpr std::uint8_t kTypeConfiguration = 2;
constexpr std::uint8_t kTypeString = 3;
constexpr std::uint8_t kTypeInterface = 4;
constexpr std::uint8_t kTypeEndpoint = 5;
constexpr std::uint8_t kTypeBos = 0x0F;
constexpr std::uint8_t kTypeDeviceCapability = 0x10;
constexpr std::uint8_t kTypeSsEndpointCompanion = 0x30;

// USB descriptors carry 16-bit fields with the low byte first.
void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Speeds are in Mbit/s, so 10000 counts as SuperSpeed here too.
bool IsSuperSpeed(unsigned speed) { return speed >= 5000; }

std::vector<std::uint8_t> DeviceDescriptor(std::uint16_t bcd_usb, std::uint8_t device_class,
                                           std::uint8_t max_packet0, std::uint16_t vid,
                                           std::uint16_t pid, std::uint16_t bcd_device,
                                           std::uint8_t i_manufacturer, std::uint8_t i_product,
                                           std::uint8_t i_serial) {
    std::vector<std::uint8_t> d{18, kTypeDevice};
    Put16(d, bcd_usb);
    // Class 9 is a hub, the one case that gets a nonzero protocol byte.
    d.insert(d.end(), {device_class, 0, device_class == 9 ? std::uint8_t{3} : std::uint8_t{0},
                       max_packet0});
    Put16(d, vid);
    Put16(d, pid);
    Put16(d, bcd_device);
    d.insert(d.end(), {i_manufacturer, i_product, i_serial, 1});
    return d;
}

// Builds one configuration with a single interface, number 0. With three endpoints at SuperSpeed
// the length is 9 + 9 + 3 x 13 = 57 bytes; below SuperSpeed the companions are left out and it is
// 39.
std::vector<std::uint8_t> Configuration(std::uint8_t interface_class,
                                        const std::vector<EndpointProfile>& endpoints,
                                        bool super_speed) {
    // The last byte is the maximum power, in units of 8 mA at SuperSpeed and 2 mA below: 112 gives
    // 896 mA and 250 gives 500 mA.
    std::vector<std::uint8_t> c{9, kTypeConfiguration, 0, 0, 1, 1, 0, 0x80,
                                static_cast<std::uint8_t>(super_speed ? 112 : 250)};
    c.insert(c.end(), {9, kTypeInterface, 0, 0, static_cast<std::uint8_t>(endpoints.size()),
                       interface_class, 0, 0, 0});
    for (const EndpointProfile& ep : endpoints) {
        c.insert(c.end(), {7, kTypeEndpoint, ep.address,
                           static_cast<std::uint8_t>(ep.kind == TransferKind::kBulk ? 2 : 3)});
        Put16(c, ep.max_packet_size);
        c.push_back(ep.interval);
        // The companion must come right after the endpoint it belongs to, as its descriptor holds
        // no endpoint address.
        if (super_speed) {
            c.insert(c.end(), {6, kTypeSsEndpointCompanion, ep.max_burst, 0});
            Put16(c, ep.bytes_per_interval);
        }
    }
    const auto total = static_cast<std::uint16_t>(c.size());
    // The total length is known only now, so it replaces the two zero bytes written at the start.
    c[2] = static_cast<std::uint8_t>(total & 0xFF);
    c[3] = static_cast<std::uint8_t>(total >> 8);
    return c;
}

// What a device of bcdUSB 2.01 and later has: a USB 2.0 extension (link power management)
// and, since the controller is a SuperSpeed one whatever link it is on, the SuperSpeed device
// capability (full, high and SuperSpeed; fully functional from full speed on).
void AppendSsCapability(std::vector<std::uint8_t>& b, std::uint8_t attributes, std::uint16_t speeds,
                        std::uint8_t functional_from) {
    b.insert(b.end(), {10, kTypeDeviceCapability, 0x03, attributes});
    Put16(b, speeds);
    b.insert(b.end(), {functional_from, 0x0A});
    Put16(b, 0x07FF);
}

std::vector<std::uint8_t> Bos() {
    std::vector<std::uint8_t> b{5, kTypeBos, 0, 0, 2};
    b.insert(b.end(), {7, kTypeDeviceCapability, 0x02, 0x02, 0, 0, 0});
    AppendSsCapability(b, 0x00, 0x000E, 1);
    // One byte is enough for the total, which is 5 + 7 + 10 = 22.
    b[2] = static_cast<std::uint8_t>(b.size());
    return b;
}

}  // namespace

// Bits 0 to 10 hold the packet size and bits 11 and 12 the extra packets per microframe. A value
// of 0x1400 is 1024 bytes with 2 extra, so 3072.
std::size_t PacketSize(const EndpointProfile& endpoint) {
    return static_cast<std::size_t>(endpoint.max_packet_size & 0x7FF) * (1u + ((endpoint.max_packet_size >> 11) & 0x3));
}

// Gives the endpoints used when the profile names none. Bursts and bytes per interval are nonzero
// only at SuperSpeed, where the companion descriptor carries them.
std::vector<EndpointProfile> DefaultEndpoints(Family family, unsigned speed) {
    const bool ss = IsSuperSpeed(speed);
    // Bulk packets are 1024 bytes at SuperSpeed, 512 at high speed and at most 64 at full speed.
    const std::uint16_t bulk_packet = ss ? 1024 : speed >= 480 ? 512 : 64;
    if (family == Family::kBrindak) {
        // 1024-byte packets with a burst of 15 (bMaxBurst 14): 15,360 bytes per burst, the
        // unit the first family's data transfers are sized in.
        return {{0x81, TransferKind::kBulk, bulk_packet, static_cast<std::uint8_t>(ss ? 14 : 0), 0, 0}};
    }
    return {
        {0x81, TransferKind::kBulk, bulk_packet, static_cast<std::uint8_t>(ss ? 15 : 0), 0, 0},
        {0x01, TransferKind::kBulk, bulk_packet, static_cast<std::uint8_t>(ss ? 15 : 0), 0, 0},
        // Monitor records are 10 bytes and never split: a 64-byte packet per service interval
        // carries up to six of them (the host reads one packet per transfer).
        {0x82, TransferKind::kInterrupt, 64, 0, static_cast<std::uint16_t>(ss ? 64 : 0), 4},
    };
}

// Values given in the profile win over the defaults, which follow from the family and speed. The
// chosen bcdUSB then steers the control packet size and whether there is a BOS, so overriding it
// alone changes those as well.
DescriptorSet BuildDescriptors(const DeviceProfile& profile, const std::string& serial) {
    const Family family = FamilyOf(profile.device_type);
    const bool ss = IsSuperSpeed(profile.speed);
    DescriptorSet set;
    set.endpoints = profile.endpoints.value_or(DefaultEndpoints(family, profile.speed));
    const std::uint16_t bcd_usb = profile.bcd_usb.value_or(ss ? 0x0320 : 0x0210);
    // USB 3 devices give the control endpoint's size as a power of two (9: 512 bytes).
    const std::uint8_t max_packet0 = profile.max_packet_size0.value_or((bcd_usb >> 8) >= 3 ? 9 : 64);
    // The position in this list is the string index, so the order must agree with the index
    // constants passed to DeviceDescriptor. Entry 0 is a placeholder, because index 0 asks for the
    // languages.
    set.strings = {"", profile.manufacturer,
                   profile.product.value_or(family == Family::kBrindak ? "Brindak" : "Kolp"), serial};
    // An empty serial gets index 0, which in USB means that the device has no such string.
    set.device = DeviceDescriptor(bcd_usb, 0, max_packet0, profile.vendor_id, profile.product_id,
                                  profile.board_revision.value_or(BoardRevisionOf(profile.device_type)),
                                  kManufacturerIndex, kProductIndex,
                                  serial.empty() ? std::uint8_t{0} : kSerialIndex);
    set.configuration = Configuration(0xFF, set.endpoints, ss);
    // Below 2.01 the BOS stays empty, and Lookup then reports it as absent.
    if (bcd_usb >= 0x0201) set.bos = Bos();
    return set;
}

// SysfsViewOf relies on this order: the configuration has to start right after the 18 device
// bytes.
std::vector<std::uint8_t> DescriptorSet::SysfsBlob() const {
    std::vector<std::uint8_t> blob = device;
    blob.insert(blob.end(), configuration.begin(), configuration.end());
    return blob;
}

// Returns the whole descriptor; an empty optional means there is none, which Hub::Answer turns
// into a stall.
std::optional<std::vector<std::uint8_t>> DescriptorSet::Lookup(std::uint8_t type,
                                                               std::uint8_t index,
                                                               std::uint16_t language) const {
    switch (type) {
    case kTypeDevice:
        return device;
    case kTypeConfiguration:
        if (index != 0) return std::nullopt;
        return configuration;
    case kTypeBos:
        if (bos.empty()) return std::nullopt;
        return bos;
    case kTypeString: {
        // Index 0 returns the list of languages, here only 0x0409, whatever language was asked
        // for.
        if (index == 0) return std::vector<std::uint8_t>{4, kTypeString, 0x09, 0x04};
        if (language != kLanguageEnglishUs || index >= strings.size()) return std::nullopt;
        // An empty text is a descriptor of its header alone, as devices answer it.
        const std::string& text = strings[index];
        // A string descriptor holds at most 126 UTF-16 code units.
        const std::size_t units = std::min<std::size_t>(text.size(), 126);
        // With the limit of 126 units the length is at most 2 + 252 = 254, which still fits its
        // single byte.
        std::vector<std::uint8_t> d{static_cast<std::uint8_t>(2 + 2 * units), kTypeString};
        for (std::size_t i = 0; i < units; ++i) {
            d.push_back(static_cast<std::uint8_t>(text[i]));
            d.push_back(0);
        }
        return d;
    }
    default:
        return std::nullopt;
    }
}

// The pointer leads into endpoints, so it is valid only while this set lives and that vector is
// unchanged. The address includes the direction bit: 0x81 and 0x01 are different endpoints.
const EndpointProfile* DescriptorSet::FindEndpoint(std::uint8_t address) const {
    for (const EndpointProfile& ep : endpoints)
        if (ep.address == address) return &ep;
    return nullptr;
}

namespace {

// A hub with its interrupt endpoint; string indices 1 (serial), 2 (product), 3 (manufacturer)
// when `strings` holds them, as Linux numbers a root hub's.
Hub HubOf(unsigned speed, unsigned ports, std::uint16_t vendor, std::uint16_t product,
          std::vector<std::string> strings) {
    const bool ss = IsSuperSpeed(speed);
    // Index 3 is used only if the list reaches it. With a shorter list all three indices are 0 and
    // the hub offers no strings.
    const bool named = strings.size() > 3;
    Hub hub;
    hub.speed = speed;
    hub.ports = ports;
    hub.descriptors.device = DeviceDescriptor(ss ? 0x0300 : 0x0200, 9, ss ? 9 : 64, vendor, product, 0x0601,
                                              named ? 3 : 0, named ? 2 : 0, named ? 1 : 0);
    // An interval of 12 means 2^11 x 125 us, or 256 ms, at high speed and SuperSpeed.
    hub.descriptors.configuration = Configuration(9, {{0x81, TransferKind::kInterrupt, 4, 0, 2, 12}}, ss);
    hub.descriptors.strings = std::move(strings);
    return hub;
}

}  // namespace

Hub MakeRootHub(unsigned speed, unsigned ports) {
    const bool ss = IsSuperSpeed(speed);
    Hub hub = HubOf(speed, ports, 0x1d6b, ss ? 0x0003 : 0x0002,
                    {"", "0000:00:14.0", "xHCI Host Controller", "Linux vexo-emulator xhci-hcd"});
    // A slower root hub keeps an empty BOS, so a request for it stalls.
    if (ss) {
        // A USB 3 root hub has the SuperSpeed device capability only (with LTM, SuperSpeed alone).
        std::vector<std::uint8_t> b{5, kTypeBos, 0, 0, 1};
        AppendSsCapability(b, 0x02, 0x0008, 3);
        b[2] = static_cast<std::uint8_t>(b.size());
        hub.descriptors.bos = b;
    }
    return hub;
}

Hub MakeExternalHub(unsigned speed, unsigned ports) {
    // The list holds only the placeholder at index 0, so the hub reports no manufacturer, product
    // or serial.
    return HubOf(speed, ports, 0x2109, IsSuperSpeed(speed) ? 0x0817 : 0x2817, {""});
}

// Answers a control request from the hub's fixed data alone. It is const and keeps no state, so
// nothing a host sets shows up in later replies.
ControlReply Hub::Answer(const SetupPacket& setup) const {
    constexpr std::uint8_t kGetStatus = 0x00, kGetDescriptor = 0x06, kGetConfiguration = 0x08;
    const bool ss = IsSuperSpeed(speed);
    // Bits 5 and 6 tell a standard request (0) from a class request (0x20); the low five bits name
    // the recipient, 0 for the hub itself and 3 for a port.
    const unsigned kind = setup.request_type & 0x60;
    const unsigned recipient = setup.request_type & 0x1F;
    // Standard and class requests without an IN data stage are acknowledged but have no effect; of
    // other kinds, they stall.
    if (!setup.IsIn()) return kind == 0x20 || kind == 0 ? ControlReply::Ack() : ControlReply::Stall();
    if (kind == 0) {
        switch (setup.request) {
        case kGetStatus:
            return ControlReply::Data({static_cast<std::uint8_t>(recipient == 0 ? 1 : 0), 0});  // self-powered
        case kGetDescriptor: {
            // The high byte of the value is the descriptor type and the low byte its index: 0x0302
            // asks for string 2.
            auto d = descriptors.Lookup(static_cast<std::uint8_t>(setup.value >> 8),
                                        static_cast<std::uint8_t>(setup.value & 0xFF), setup.index);
            return d ? ControlReply::Data(std::move(*d)) : ControlReply::Stall();
        }
        case kGetConfiguration:
            return ControlReply::Data({1});
        default:
            return ControlReply::Stall();
        }
    }
    if (kind != 0x20) return ControlReply::Stall();
    if (setup.request == kGetDescriptor && recipient == 0) {
        // The hub descriptor: USB 2 (0x29) with its removable and power-control bitmaps, or
        // SuperSpeed (0x2A) with header delays and one removable bitmap.
        if (ss) {
            return ControlReply::Data({12, 0x2A, static_cast<std::uint8_t>(ports), 0x09, 0, 10, 0, 0, 0, 0, 0, 0});
        }
        // One bit per port plus the reserved bit 0, rounded up to whole bytes: 7 ports need 1 byte
        // and 8 ports need 2. The descriptor then has 9 or 11 bytes.
        const std::size_t bitmap = (ports + 1 + 7) / 8;
        std::vector<std::uint8_t> d{static_cast<std::uint8_t>(7 + 2 * bitmap), 0x29, static_cast<std::uint8_t>(ports),
                                    0x0A, 0, 10, 0};
        d.insert(d.end(), bitmap, 0x00);
        d.insert(d.end(), bitmap, 0xFF);
        return ControlReply::Data(std::move(d));
    }
    if (setup.request == kGetStatus && recipient == 0) return ControlReply::Data({0, 0, 0, 0});
    if (setup.request == kGetStatus && recipient == 3) {
        // Ports are numbered from 1, so 0 and numbers above the port count stall.
        if (setup.index == 0 || setup.index > ports) return ControlReply::Stall();
        // Port powered; what is plugged in shows in sysfs, not here.
        const std::uint16_t status = ss ? 0x02A0 : 0x0100;
        return ControlReply::Data({static_cast<std::uint8_t>(status & 0xFF), static_cast<std::uint8_t>(status >> 8), 0, 0});
    }
    return ControlReply::Stall();
}

namespace {

// The caller must make sure that both bytes lie inside the vector.
std::uint16_t Get16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

std::string Hex2(unsigned v) { return fmt::format("{:02x}", v); }

SysfsEndpoint EndpointEntry(std::uint8_t address, std::uint8_t attributes, std::uint16_t max_packet,
                            std::uint8_t interval, unsigned speed) {
    static constexpr const char* kTypes[] = {"Control", "Isoc", "Bulk", "Interrupt"};
    const unsigned type = attributes & 0x3;
    // The kernel shows the service interval in time: 2^(bInterval-1) units of 125 us at high
    // and SuperSpeed, bInterval milliseconds at full speed.
    unsigned interval_us = 0;
    // Only interrupt endpoints get a time here. An interval of 4 gives 1000 us at high speed,
    // shown as 1ms, but 4ms at full speed; an interval of 1 at high speed shows as 125us. Other
    // types show 0ms.
    if (type == 3 && interval > 0) interval_us = speed >= 480 ? (125u << (interval - 1)) : interval * 1000u;
    const std::string time = interval_us % 1000 == 0 ? fmt::format("{}ms", interval_us / 1000)
                                                     : fmt::format("{}us", interval_us);
    return {fmt::format("ep_{:02x}", address),
            {{"bLength", "07"},
             {"bEndpointAddress", Hex2(address)},
             {"bmAttributes", Hex2(attributes)},
             {"bInterval", Hex2(interval)},
             {"wMaxPacketSize", fmt::format("{:04x}", max_packet)},
             {"type", kTypes[type]},
             {"direction", type == 0 ? "both" : (address & 0x80) ? "in" : "out"},
             {"interval", time}}};
}

}  // namespace

// Takes a blob in the order SysfsBlob writes. One shorter than the device descriptor and the
// configuration header together, 27 bytes, throws, so the fixed offsets below stay inside it.
SysfsView SysfsViewOf(const std::vector<std::uint8_t>& blob, unsigned speed, unsigned ports) {
    if (blob.size() < 18 + 9) throw std::invalid_argument("Descriptor blob too short for sysfs");
    const bool ss = IsSuperSpeed(speed);
    const std::uint16_t bcd_usb = Get16(blob, 2);
    SysfsView view;
    // Configuration header right after the device descriptor.
    const std::size_t config = 18;
    const std::uint8_t max_power = blob[config + 8];
    // Widths, padding and number bases differ between attributes and have to be kept for readers
    // that compare text: bcdUSB 0x0210 becomes " 2.10" with a leading space, and one interface
    // becomes " 1".
    view.attributes = {
        {"bDeviceClass", Hex2(blob[4])},
        {"bDeviceSubClass", Hex2(blob[5])},
        {"bDeviceProtocol", Hex2(blob[6])},
        {"bMaxPacketSize0", std::to_string(blob[7])},
        {"idVendor", fmt::format("{:04x}", Get16(blob, 8))},
        {"idProduct", fmt::format("{:04x}", Get16(blob, 10))},
        {"bcdDevice", fmt::format("{:04x}", Get16(blob, 12))},
        {"bNumConfigurations", std::to_string(blob[17])},
        {"version", fmt::format("{:2x}.{:02x}", bcd_usb >> 8, bcd_usb & 0xFF)},
        {"bNumInterfaces", fmt::format("{:2d}", blob[config + 4])},
        {"bmAttributes", fmt::format("{:2x}", blob[config + 7])},
        {"bMaxPower", fmt::format("{}mA", max_power * (ss ? 8 : 2))},
        {"configuration", ""},
        {"maxchild", std::to_string(ports)},
        {"rx_lanes", "1"},
        {"tx_lanes", "1"},
        {"removable", "unknown"},
        {"authorized", "1"},
        {"avoid_reset_quirk", "0"},
        {"quirks", "0x0"},
        {"urbnum", "0"},
        {"ltm_capable", ss ? "yes" : "no"},
    };
    const std::uint8_t max_packet0 = blob[7];
    // From USB 3 on the byte is an exponent, so 9 becomes 512; before that, 64 is already the
    // size.
    view.control = EndpointEntry(0, 0, static_cast<std::uint16_t>((bcd_usb >> 8) >= 3 ? 1u << max_packet0 : max_packet0),
                                 0, speed);

    const std::uint8_t configuration_value = blob[config + 5];
    SysfsInterface* current = nullptr;
    // Each descriptor starts with its length, which leads to the next one. The walk starts after
    // the configuration header and stops at a length below 2, since a zero length would never
    // advance.
    for (std::size_t at = config + blob[config]; at + 2 <= blob.size() && blob[at] >= 2; at += blob[at]) {
        const std::uint8_t type = blob[at + 1];
        // The length check keeps the reads below inside the blob when the last descriptor is cut
        // short.
        if (type == kTypeInterface && at + 9 <= blob.size()) {
            SysfsInterface itf;
            // For configuration 1 and interface 0 the suffix is ":1.0".
            itf.suffix = fmt::format(":{}.{}", configuration_value, blob[at + 2]);
            itf.attributes = {
                {"bInterfaceNumber", Hex2(blob[at + 2])},
                {"bAlternateSetting", fmt::format("{:2d}", blob[at + 3])},
                {"bNumEndpoints", Hex2(blob[at + 4])},
                {"bInterfaceClass", Hex2(blob[at + 5])},
                {"bInterfaceSubClass", Hex2(blob[at + 6])},
                {"bInterfaceProtocol", Hex2(blob[at + 7])},
                {"authorized", "1"},
                {"supports_autosuspend", "1"},
            };
            itf.properties = {
                {"DEVTYPE", "usb_interface"},
                {"INTERFACE", fmt::format("{}/{}/{}", blob[at + 5], blob[at + 6], blob[at + 7])},
            };
            view.interfaces.push_back(std::move(itf));
            // Set again after each push_back, because the vector may have moved its elements and
            // left an older pointer dangling.
            current = &view.interfaces.back();
        } else if (type == kTypeEndpoint && current != nullptr && at + 7 <= blob.size()) {
            // Endpoints belong to the interface seen last. An endpoint before the first interface
            // is dropped, and SuperSpeed companions match neither branch and are stepped over.
            current->endpoints.push_back(EndpointEntry(blob[at + 2], blob[at + 3], Get16(blob, at + 4), blob[at + 6], speed));
        }
    }
    return view;
}

}  // namespace vexo_emu::usbdevfs

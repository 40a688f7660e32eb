#include "usbdevfs/descriptors.hpp"

#include <algorithm>
#include <stdexcept>

namespace vexo_emu::usbdevfs {
namespace {

constexpr std::uint8_t kTypeDevice = 1;
constexpr std::uint8_t kTypeConfiguration = 2;
constexpr std::uint8_t kTypeString = 3;
constexpr std::uint8_t kTypeInterface = 4;
constexpr std::uint8_t kTypeEndpoint = 5;
constexpr std::uint8_t kTypeSsEndpointCompanion = 0x30;

void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

bool IsSuperSpeed(unsigned speed) { return speed >= 5000; }

std::vector<std::uint8_t> DeviceDescriptor(std::uint16_t bcd_usb, std::uint8_t device_class,
                                           std::uint8_t max_packet0, std::uint16_t vid,
                                           std::uint16_t pid, std::uint16_t bcd_device,
                                           std::uint8_t i_manufacturer, std::uint8_t i_product,
                                           std::uint8_t i_serial) {
    std::vector<std::uint8_t> d{18, kTypeDevice};
    Put16(d, bcd_usb);
    d.insert(d.end(), {device_class, 0, device_class == 9 ? std::uint8_t{3} : std::uint8_t{0},
                       max_packet0});
    Put16(d, vid);
    Put16(d, pid);
    Put16(d, bcd_device);
    d.insert(d.end(), {i_manufacturer, i_product, i_serial, 1});
    return d;
}

std::vector<std::uint8_t> Configuration(std::uint8_t interface_class,
                                        const std::vector<EndpointProfile>& endpoints,
                                        bool super_speed) {
    std::vector<std::uint8_t> c{9, kTypeConfiguration, 0, 0, 1, 1, 0, 0x80,
                                static_cast<std::uint8_t>(super_speed ? 112 : 250)};
    c.insert(c.end(), {9, kTypeInterface, 0, 0, static_cast<std::uint8_t>(endpoints.size()),
                       interface_class, 0, 0, 0});
    for (const EndpointProfile& ep : endpoints) {
        c.insert(c.end(), {7, kTypeEndpoint, ep.address,
                           static_cast<std::uint8_t>(ep.kind == TransferKind::kBulk ? 2 : 3)});
        Put16(c, ep.max_packet_size);
        c.push_back(ep.interval);
        if (super_speed) {
            c.insert(c.end(), {6, kTypeSsEndpointCompanion, ep.max_burst, 0});
            Put16(c, ep.bytes_per_interval);
        }
    }
    const auto total = static_cast<std::uint16_t>(c.size());
    c[2] = static_cast<std::uint8_t>(total & 0xFF);
    c[3] = static_cast<std::uint8_t>(total >> 8);
    return c;
}

}  // namespace

std::size_t PacketSize(const EndpointProfile& endpoint) {
    return static_cast<std::size_t>(endpoint.max_packet_size & 0x7FF) * (1u + ((endpoint.max_packet_size >> 11) & 0x3));
}

std::vector<EndpointProfile> DefaultEndpoints(Family family, unsigned speed) {
    const bool ss = IsSuperSpeed(speed);
    const std::uint16_t bulk_packet = ss ? 1024 : 512;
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

DescriptorSet BuildDescriptors(const DeviceProfile& profile, const std::string& serial) {
    const Family family = FamilyOf(profile.device_type);
    const bool ss = IsSuperSpeed(profile.speed);
    DescriptorSet set;
    set.endpoints = profile.endpoints.value_or(DefaultEndpoints(family, profile.speed));
    const std::uint16_t bcd_usb = profile.bcd_usb.value_or(ss ? 0x0320 : 0x0210);
    // USB 3 devices give the control endpoint's size as a power of two (9: 512 bytes).
    const std::uint8_t max_packet0 = profile.max_packet_size0.value_or((bcd_usb >> 8) >= 3 ? 9 : 64);
    set.strings = {"", profile.manufacturer,
                   profile.product.value_or(family == Family::kBrindak ? "Brindak" : "Kolp"), serial};
    set.device = DeviceDescriptor(bcd_usb, 0, max_packet0, profile.vendor_id, profile.product_id,
                                  profile.board_revision.value_or(BoardRevisionOf(profile.device_type)),
                                  kManufacturerIndex, kProductIndex,
                                  serial.empty() ? std::uint8_t{0} : kSerialIndex);
    set.configuration = Configuration(0xFF, set.endpoints, ss);
    return set;
}

std::vector<std::uint8_t> DescriptorSet::SysfsBlob() const {
    std::vector<std::uint8_t> blob = device;
    blob.insert(blob.end(), configuration.begin(), configuration.end());
    return blob;
}

std::optional<std::vector<std::uint8_t>> DescriptorSet::Lookup(std::uint8_t type,
                                                               std::uint8_t index,
                                                               std::uint16_t language) const {
    switch (type) {
    case kTypeDevice:
        return device;
    case kTypeConfiguration:
        if (index != 0) return std::nullopt;
        return configuration;
    case kTypeString: {
        if (index == 0) return std::vector<std::uint8_t>{4, kTypeString, 0x09, 0x04};
        if (language != kLanguageEnglishUs || index >= strings.size()) return std::nullopt;
        // An empty text is a descriptor of its header alone, as devices answer it.
        const std::string& text = strings[index];
        // A string descriptor holds at most 126 UTF-16 code units.
        const std::size_t units = std::min<std::size_t>(text.size(), 126);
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

const EndpointProfile* DescriptorSet::FindEndpoint(std::uint8_t address) const {
    for (const EndpointProfile& ep : endpoints)
        if (ep.address == address) return &ep;
    return nullptr;
}

std::vector<std::uint8_t> HubDescriptors(bool root, unsigned speed) {
    const bool ss = IsSuperSpeed(speed);
    auto blob = DeviceDescriptor(ss ? 0x0300 : 0x0200, 9, ss ? 9 : 64,
                                 root ? 0x1d6b : 0x2109, root ? (ss ? 0x0003 : 0x0002) : 0x0817,
                                 0x0601, 0, 0, 0);
    const auto config =
        Configuration(9, {{0x81, TransferKind::kInterrupt, 4, 0, 2, 12}}, ss);
    blob.insert(blob.end(), config.begin(), config.end());
    return blob;
}

}  // namespace vexo_emu::usbdevfs

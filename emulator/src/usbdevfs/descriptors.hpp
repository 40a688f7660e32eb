// USB descriptors of one emulated detector, built from its DeviceProfile: what sysfs exposes in
// the "descriptors" attribute and what GET_DESCRIPTOR returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "usbdevfs/testbed.hpp"
#include "vexo_emu/emulator.hpp"

namespace vexo_emu::usbdevfs {

inline constexpr std::uint16_t kLanguageEnglishUs = 0x0409;
inline constexpr std::uint8_t kManufacturerIndex = 1;
inline constexpr std::uint8_t kProductIndex = 2;
inline constexpr std::uint8_t kSerialIndex = 3;

struct DescriptorSet {
    std::vector<std::uint8_t> device;         // 18 bytes
    std::vector<std::uint8_t> configuration;  // configuration 1 with interface 0 and endpoints
    std::vector<std::string> strings;         // index 1..n; [0] unused
    std::vector<std::uint8_t> bos;            // empty: the device has none (bcdUSB below 2.01)
    std::vector<EndpointProfile> endpoints;

    // sysfs "descriptors": the device descriptor followed by every configuration.
    std::vector<std::uint8_t> SysfsBlob() const;
    // GET_DESCRIPTOR reply for (type, index, language), or nullopt when the device stalls it.
    std::optional<std::vector<std::uint8_t>> Lookup(std::uint8_t type, std::uint8_t index,
                                                    std::uint16_t language) const;
    const EndpointProfile* FindEndpoint(std::uint8_t address) const;
};

// Bytes in one packet of the endpoint: wMaxPacketSize with its additional transactions.
std::size_t PacketSize(const EndpointProfile& endpoint);

// The endpoints a family presents on a link of that speed.
std::vector<EndpointProfile> DefaultEndpoints(Family family, unsigned speed);

DescriptorSet BuildDescriptors(const DeviceProfile& profile, const std::string& serial);

// A hub on the emulated bus as its node answers: descriptors (with strings and, at SuperSpeed,
// a BOS for a root hub), its hub descriptor with `ports` downstream ports, and port states.
struct Hub {
    DescriptorSet descriptors;
    unsigned speed = 5000;
    unsigned ports = 15;
    // The standard and hub-class requests that tools send to a hub; anything else stalls.
    ControlReply Answer(const SetupPacket& setup) const;
};
// The root hub of a bus, as Linux presents an xHCI's.
Hub MakeRootHub(unsigned speed, unsigned ports);
// An external hub between the root hub and a device.
Hub MakeExternalHub(unsigned speed, unsigned ports);

// What sysfs shows of a device beyond its "descriptors": the attributes the kernel derives from
// them, the control endpoint's entry, and the interfaces of the active configuration with their
// endpoint entries; as a driver-less device has them.
struct SysfsEndpoint {
    std::string name;  // "ep_81"
    Attributes attributes;
};
struct SysfsInterface {
    std::string suffix;  // ":1.0", after the device's name
    Attributes attributes;
    Attributes properties;
    std::vector<SysfsEndpoint> endpoints;
};
struct SysfsView {
    Attributes attributes;
    SysfsEndpoint control;
    std::vector<SysfsInterface> interfaces;
};
// `blob`: the device descriptor followed by the configuration; `ports`: a hub's downstream ports.
SysfsView SysfsViewOf(const std::vector<std::uint8_t>& blob, unsigned speed, unsigned ports);

}  // namespace vexo_emu::usbdevfs

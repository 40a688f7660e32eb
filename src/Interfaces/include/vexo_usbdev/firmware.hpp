// The USB controller's firmware as identification sees it: its identifier and boot-loader
// version, the boot loader's own operations, and where an application image comes from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "vexo_usbdev/device_type.hpp"

namespace vexo_usbdev {

struct FirmwareVersion {
    // Printed "{:d}.{:d}.{:d}.{:d}" in this order.
    std::array<std::uint16_t, 4> Parts{};
};

class IFirmwareInfo {
public:
    // "BNDK", "KOLP", "BNDK BL" or "KOLP BL" on the supported detectors.
    virtual std::string GetFirmwareId() = 0;
    virtual void GetFirmwareVersion(FirmwareVersion& version) = 0;

protected:
    ~IFirmwareInfo() = default;
};

class IBootlOps {
public:
    virtual bool IsBootCodeRunning() = 0;
    virtual void DownloadFromFile(std::string path) = 0;
    virtual void DownloadFromResource(const void* data, std::size_t size) = 0;

protected:
    ~IBootlOps() = default;
};

class IFirmwareImageProvider {
public:
    // The canonical path of the type's image file in the working directory, when it exists.
    virtual std::optional<std::string> FindInFilesystemAndGetPath(DeviceType type) = 0;
    // (size, start) of the image carried in the library, when there is one.
    virtual std::optional<std::tuple<std::size_t, const void*>> FindInResourcesAndGetData(DeviceType type) = 0;

protected:
    ~IFirmwareImageProvider() = default;
};

}  // namespace vexo_usbdev

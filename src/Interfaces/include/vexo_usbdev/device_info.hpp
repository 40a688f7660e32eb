// Identity facts of one USB device, as the device models and the identification read them.
#pragma once

#include <cstdint>
#include <string>

namespace vexo_usbdev {

class IDeviceInfo {
public:
    virtual std::string GetManufacturer() = 0;
    virtual std::string GetProduct() = 0;
    virtual std::string GetSerialNumber() = 0;
    // bcdDevice as "3.02".
    virtual std::string GetBoardRevision() = 0;
    virtual std::uint16_t GetVendorId() = 0;
    virtual std::uint16_t GetProductId() = 0;
    // "usb <bus>-<port path>, device number <address>".
    virtual std::string GetDeviceInstancePath() = 0;
    virtual bool IsHighSpeedDevice() = 0;
    // SuperSpeed or SuperSpeed+.
    virtual bool IsSuperSpeedDevice() = 0;

protected:
    ~IDeviceInfo() = default;
};

}  // namespace vexo_usbdev

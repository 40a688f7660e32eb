// Identity of listed devices (enumeration) and of the opened device (unit traits). Texts are
// views over NUL-terminated text owned by the implementing object.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "vexo_sdkcpp/exceptions.hpp"
#include "vexo_sdkcpp/service_base.hpp"

namespace vexo_sdkcpp {

// USB facts of a listed device.
class IUsbEnumerationData {
public:
    virtual std::string_view GetDeviceInstancePath() = 0;
    virtual uint16_t GetVendorId() = 0;
    virtual uint16_t GetProductId() = 0;
    virtual bool IsHighSpeedDevice() = 0;
    virtual bool IsSuperSpeedDevice() = 0;

protected:
    ~IUsbEnumerationData() = default;
};

// One listed device, valid during one call of the enumeration function.
class IEnumerationData {
public:
    // Default: the device carries no USB facts.
    virtual IUsbEnumerationData& GetUsbEnumerationDataImplementation() { ThrowUnsupportedInterface(); }
    virtual std::string_view GetConnectionString() = 0;
    virtual std::string_view GetManufacturer() = 0;
    virtual std::string_view GetProduct() = 0;
    virtual std::string_view GetSerial() = 0;

    [[noreturn]] static void ThrowUnsupportedInterface() {
        throw exception::UnsupportedInterface(kCannotQueryInterface);
    }

protected:
    ~IEnumerationData() = default;
};

class IEnumerationManager : public virtual IServiceBase {
public:
    // Calls `on_device` once per listed device on the calling thread, before returning the
    // number of devices reported.
    virtual int Enumerate(std::function<void(IEnumerationData&)> on_device) = 0;

protected:
    ~IEnumerationManager() = default;
};

class IUnitTraits : public virtual IServiceBase {
public:
    virtual std::string_view GetConnectionString() = 0;
    virtual std::string_view GetManufacturer() = 0;
    virtual std::string_view GetProduct() = 0;
    virtual std::string_view GetSerial() = 0;

protected:
    ~IUnitTraits() = default;
};

class IUsbUnitTraits : public virtual IServiceBase {
public:
    virtual std::string_view GetDeviceInstancePath() = 0;
    virtual uint16_t GetVendorId() = 0;
    virtual uint16_t GetProductId() = 0;
    virtual bool IsHighSpeedDevice() = 0;
    virtual bool IsSuperSpeedDevice() = 0;

protected:
    ~IUsbUnitTraits() = default;
};

}  // namespace vexo_sdkcpp

// Listing the attached detectors, reading a device's identity, and finding the device a
// locator names.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "cywrapper/device.hpp"
#include "cywrapper/endpoints.hpp"
#include "vexo_cyusb/endpoint_registry.hpp"
#include "vexo_sdkcpp/enumeration.hpp"
#include "vexo_sdkcpp/service_base.hpp"
#include "vexo_usbdev/device_info.hpp"

namespace vexo_cyusb {

// The identity facts of the device behind a getter. The string reads are control transfers
// and hold the control-endpoint mutex; the others read cached descriptors or the link speed.
class DescriptorRequests : public vexo_usbdev::IDeviceInfo {
public:
    explicit DescriptorRequests(CyDeviceEp0Getter& getter) : getter_(getter) {}

    std::string GetManufacturer() override;
    std::string GetProduct() override;
    std::string GetSerialNumber() override;
    std::string GetBoardRevision() override;
    std::uint16_t GetVendorId() override;
    std::uint16_t GetProductId() override;
    std::string GetDeviceInstancePath() override;
    bool IsHighSpeedDevice() override;
    bool IsSuperSpeedDevice() override;

private:
    CyDeviceEp0Getter& getter_;
};

// The texts and values the C interface hands out for a listed or an opened device. Strings
// are read on first use and kept (views into them stay valid while the object lives); an
// empty answer is asked again next time. The ids and the link speed are asked every time.
class DeviceProperties : public vexo_sdkcpp::IEnumerationData,
                         public vexo_sdkcpp::IUsbEnumerationData,
                         public vexo_sdkcpp::IUnitTraits,
                         public vexo_sdkcpp::IUsbUnitTraits {
public:
    explicit DeviceProperties(vexo_usbdev::IDeviceInfo& info) : info_(info) {}

    vexo_sdkcpp::IUsbEnumerationData& GetUsbEnumerationDataImplementation() override { return *this; }
    std::string Identity() const override { return "cyusb_unit_traits"; }
    std::string_view GetConnectionString() override;
    std::string_view GetManufacturer() override;
    std::string_view GetProduct() override;
    std::string_view GetSerial() override;
    std::string_view GetDeviceInstancePath() override;
    std::uint16_t GetVendorId() override;
    std::uint16_t GetProductId() override;
    bool IsHighSpeedDevice() override;
    bool IsSuperSpeedDevice() override;

private:
    vexo_usbdev::IDeviceInfo& info_;
    // Guards the first fill of the caches against two threads asking at once.
    std::mutex cache_mutex_;
    std::string instance_path_;
    std::string manufacturer_;
    std::string product_;
    std::string serial_;
    std::string connection_string_;
};

// One listed device as a control-endpoint getter, with a control endpoint and mutex of its own.
class EnumerableDeviceGetter : public CyDeviceEp0Getter {
public:
    explicit EnumerableDeviceGetter(cywrapper::cyusb::Device& device);

    std::shared_ptr<cywrapper::cyusb::Context> GetCyContext() override { return device_.GetContext(); }
    bool HasCyDevice() const override { return true; }
    cywrapper::cyusb::Device& GetCyDevice() override { return device_; }
    cywrapper::cyusb::ControlEndPoint& GetCyEp0() override { return ep0_; }
    std::mutex& GetEp0Mutex() override { return mutex_; }

private:
    cywrapper::cyusb::Device& device_;
    cywrapper::cyusb::ControlEndPoint ep0_;
    std::mutex mutex_;
};

// The short-lived context behind vexo_dev_enumerate, with a USB context of its own.
class EnumContext : public vexo_sdkcpp::IContext, vexo_sdkcpp::IEnumerationManager {
public:
    EnumContext();
    ~EnumContext() override;

    std::string Identity() const override { return "cyusb_context"; }
    vexo_sdkcpp::IServiceBase* GetInterfaceImpl(const std::type_info& type) override;
    // Calls `fn` once per attached detector that can be opened, in the USB library's order;
    // every text read during a call is gone when it returns.
    int Enumerate(std::function<void(vexo_sdkcpp::IEnumerationData&)> fn) override;

private:
    std::shared_ptr<cywrapper::cyusb::Context> context_;
};

// Opens the device a locator names. "usb:ix:N" is the N-th device that enumeration lists
// (devices that cannot be opened are not counted); "usb:sn:S" searches the openable devices
// for the serial S and goes on past a candidate whose serial cannot be read. Failures are
// std::runtime_error: "Invalid device locator", "Invalid locator index", "Invalid locator sn",
// "Failed to open device with index N", "Failed to open device with sn S".
cywrapper::cyusb::Device OpenDeviceByLocator(std::shared_ptr<cywrapper::cyusb::Context>& context,
                                             const std::string& locator);

}  // namespace vexo_cyusb

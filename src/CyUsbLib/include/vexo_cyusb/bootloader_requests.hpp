// The controller's firmware identity and boot loader, and where an application image comes
// from: the device type's file in the working directory when it exists, otherwise the image
// carried in the library.
#pragma once

#include "vexo_cyusb/endpoint_registry.hpp"
#include "vexo_usbdev/firmware.hpp"

namespace vexo_cyusb {

class BootloaderRequests : public vexo_usbdev::IFirmwareInfo, public vexo_usbdev::IBootlOps {
public:
    explicit BootloaderRequests(CyDeviceEp0Getter& getter) : getter_(getter) {}

    // The reply's bytes up to the first zero byte.
    std::string GetFirmwareId() override;
    void GetFirmwareVersion(vexo_usbdev::FirmwareVersion& version) override;

    bool IsBootCodeRunning() override;
    // Both validate the whole image before anything is written to the controller.
    void DownloadFromFile(std::string path) override;
    void DownloadFromResource(const void* data, std::size_t size) override;

private:
    CyDeviceEp0Getter& getter_;
};

class FirmwareImageProvider : public vexo_usbdev::IFirmwareImageProvider {
public:
    // Looked up by bare file name, so the process's current working directory decides.
    std::optional<std::string> FindInFilesystemAndGetPath(vexo_usbdev::DeviceType type) override;
    std::optional<std::tuple<std::size_t, const void*>> FindInResourcesAndGetData(vexo_usbdev::DeviceType type) override;

    // "cyfxbndk_v3_2.img" for type 5; std::logic_error "Firmware file is not defined" for a
    // type without one.
    static const std::string& FileNameOf(vexo_usbdev::DeviceType type);
};

}  // namespace vexo_cyusb

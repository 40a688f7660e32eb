// Talking to the FX3 USB boot loader: is it running, and loading an application image into
// the controller's RAM (vendor request 0xA0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cywrapper/endpoints.hpp"
#include "cywrapper/errors.hpp"
#include "cywrapper/fx3_boot_image.hpp"

namespace cywrapper::bootloader {

inline constexpr uint8_t kBootloaderRequest = 0xA0;
inline constexpr unsigned kBootloaderTimeoutMs = 1000;

// The boot command over the control endpoint.
class UsbBootEp0VendorCommand final : public cybootimage::usb_boot_command {
public:
    explicit UsbBootEp0VendorCommand(cyusb::ControlEndPoint& ep) : ep_(ep) {}
    void download_segment(uint32_t address, const unsigned char* data, uint16_t length) override;
    void verify_segment(uint32_t address, unsigned char* data, uint16_t length) override;
    void transfer_execution(uint32_t entry_point) override;

private:
    cyusb::ControlEndPoint& ep_;
};

// True when the boot loader answers its check request with exactly one byte.
bool IsRunning(cyusb::ControlEndPoint& ep);

// Validates an image in memory; FirmwareDownloadError with the first failure.
cybootimage::image_info ValidateFirmwareImage(const void* data, size_t size);
// Reads and validates a firmware file: its size is checked before it is read. Logs the file
// used. FirmwareDownloadError with the first failure.
std::vector<unsigned char> ReadFirmwareFile(const std::string& path);

// Validate completely, then write to RAM and start. The caller holds the control endpoint's
// mutex for the whole download. FirmwareDownloadError on any failure.
void DownloadFirmwareToRAM(cyusb::Device& device, cyusb::ControlEndPoint& ep, const void* data, size_t size);
void DownloadFirmwareToRAM(cyusb::Device& device, cyusb::ControlEndPoint& ep, std::string& path);

}  // namespace cywrapper::bootloader

/*
 * Loads firmware into the device's RAM through vendor requests on the control endpoint. A file is
 * size-checked, read and validated before its bytes reach the download overload, which hands them
 * to `usb_boot` together with a command object bound to the endpoint. `usb_boot` then calls back
 * into that command to write, read back and finally jump. Validation, file and download failures
 * leave here as FirmwareDownloadError with the original text.
 */
#include "cywrapper/bootloader.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "vexo_log/log.hpp"

namespace cywrapper::bootloader {
namespace {

constexpr int kRequestTries = 3;

int Request(cyusb::ControlEndPoint& ep, uint8_t request_type, uint32_t address, unsigned char* data,
            uint16_t length) {
    // The 32-bit address travels in two 16-bit setup fields: 0x40012345 goes out as Value 0x2345
    // and Index 0x4001.
    return ControlTransfer(ep, setup_packet::RequestType{request_type}, setup_packet::Request{kBootloaderRequest},
                           setup_packet::Value{static_cast<uint16_t>(address & 0xFFFF)},
                           setup_packet::Index{static_cast<uint16_t>(address >> 16)}, data,
                           setup_packet::Length{length}, kBootloaderTimeoutMs);
}

// Only a result below 1 is tried again, with 10 ms before the second and third attempts; an
// exception from `fn` passes straight through and ends the tries.
template <typename Fn>
void WithTries(Fn&& fn, const char* failure) {
    for (int attempt = 0; attempt < kRequestTries; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (fn() >= 1) return;
    }
    throw std::runtime_error(failure);
}

}  // namespace

void UsbBootEp0VendorCommand::download_segment(uint32_t address, const unsigned char* data, uint16_t length) {
    // An OUT request only copies from `data`.
    WithTries([&] { return Request(ep_, 0x40, address, const_cast<unsigned char*>(data), length); },
              "Download firmware to RAM failed");
}

void UsbBootEp0VendorCommand::verify_segment(uint32_t address, unsigned char* data, uint16_t length) {
    // 0xC0 makes this an IN request, so `data` is overwritten with what the device holds; nothing
    // is compared here.
    WithTries([&] { return Request(ep_, 0xC0, address, data, length); }, "Upload firmware from RAM failed");
}

// Sent once with no data stage and its result ignored, unlike the segment requests. Only
// cyusb::Error is swallowed; other exceptions still reach the caller.
void UsbBootEp0VendorCommand::transfer_execution(uint32_t entry_point) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    try {
        Request(ep_, 0xC0, entry_point, nullptr, 0);
    } catch (const cyusb::Error& e) {
        // The controller may leave the bus or stop answering as it starts the new firmware;
        // whether it runs is decided by identifying it again afterwards.
        VEXO_LOG_WARNING("Jump to firmware entry point {:#010x} not acknowledged: {}", entry_point, e.what());
    }
}

bool IsRunning(cyusb::ControlEndPoint& ep) {
    unsigned char byte = 0;
    // Probes by reading one byte at address 0; a failure that throws is passed on, not turned into
    // false.
    return Request(ep, 0xC0, 0, &byte, 1) == 1;
}

cybootimage::image_info ValidateFirmwareImage(const void* data, size_t size) {
    try {
        return cybootimage::validate_image(data, size);
    } catch (const std::exception& e) {
        throw FirmwareDownloadError(e.what());
    }
}

std::vector<unsigned char> ReadFirmwareFile(const std::string& path) {
    std::vector<unsigned char> image;
    try {
        const std::filesystem::path file(path);
        const std::uintmax_t size = std::filesystem::file_size(file);
        // Checked before reading: a huge file must not be pulled into memory first.
        if (size > cybootimage::kMaxFirmwareImageSize)
            throw std::runtime_error("File size exceeds maximum firmware image size");
        std::ifstream in;
        // Set before open, so that a failed open or a file that ends before `size` bytes throws
        // instead of leaving zeros in the image.
        in.exceptions(std::ios::failbit | std::ios::badbit | std::ios::eofbit);
        in.open(file, std::ios::binary);
        image.assign(static_cast<size_t>(size), 0);
        in.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(size));
    } catch (const std::exception& e) {
        throw FirmwareDownloadError(e.what());
    }
    const cybootimage::image_info info = ValidateFirmwareImage(image.data(), image.size());
    VEXO_LOG_INFO("Using firmware file \"{:s}\" ({:d} bytes, {:d} sections, entry point {:#010x})", path,
                  image.size(), info.sections, info.entry_point);
    return image;
}

void DownloadFirmwareToRAM(cyusb::Device&, cyusb::ControlEndPoint& ep, const void* data, size_t size) {
    try {
        cybootimage::usb_boot boot;
        // Throws for anything but 64 or 512, before any request is sent.
        boot.set_ep0_packet_size(static_cast<unsigned short>(MaxPacketSize(ep)));
        boot.set_firmware_binary_image(data, size);
        UsbBootEp0VendorCommand command(ep);
        boot.perform(command);
    } catch (const FirmwareDownloadError&) {
        // Without this clause the next one would catch it too, since it derives from
        // std::exception, and wrap it again.
        throw;
    } catch (const std::exception& e) {
        throw FirmwareDownloadError(e.what());
    }
}

void DownloadFirmwareToRAM(cyusb::Device& device, cyusb::ControlEndPoint& ep, std::string& path) {
    const std::vector<unsigned char> image = ReadFirmwareFile(path);
    DownloadFirmwareToRAM(device, ep, image.data(), image.size());
}

}  // namespace cywrapper::bootloader

/*
 * Asks a device for its firmware identity over the control endpoint, loads new firmware into its
 * RAM, and finds the image to load. Each device access holds the shared Ep0 mutex for its whole
 * duration, so requests from other threads cannot fall between the steps of a download. An image
 * comes either from a file in the working directory or from the library's own data; the provider
 * only locates it, and the download methods take what it found.
 */
#include "vexo_cyusb/bootloader_requests.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "cywrapper/bootloader.hpp"
#include "cyrequests/requests.hpp"
#include "logged.hpp"
#include "vexo_firmware/images.hpp"
#include "vexo_log/log.hpp"

namespace vexo_cyusb {
namespace {

constexpr std::uint8_t kRequestFirmwareId = 0xB0;
constexpr std::uint8_t kRequestBootLoaderVersion = 0xC8;
constexpr unsigned kRequestTimeoutMs = 10000;
constexpr unsigned kFirmwareIdLength = 32;
constexpr unsigned kVersionLength = 8;

using vexo_usbdev::DeviceType;

// Built on first use, which keeps it independent of the order in which static objects are
// initialised. FileNameOf hands out references into this map, so it must stay unmodified.
const std::map<DeviceType, std::string>& s_FirmwareFiles() {
    static const std::map<DeviceType, std::string> files = {
        {DeviceType::brindak_v2_x, "cyfxbndk_v2.img"},     {DeviceType::brindak_v3_0, "cyfxbndk_v3_0.img"},
        {DeviceType::brindak_v3_1, "cyfxbndk_v3_1.img"},   {DeviceType::brindak_v3_2, "cyfxbndk_v3_2.img"},
        {DeviceType::brindak_v3_3, "cyfxbndk_v3_3.img"},   {DeviceType::kolp_v2_0_1, "cyfxkolp_v2_0_1.img"},
        {DeviceType::kolp_v2_1_0, "cyfxkolp_v2_1_0.img"},  {DeviceType::kolp_v2_1_1, "cyfxkolp_v2_1_1.img"},
    };
    return files;
}

// (end, start) of each type's image in the library's read-only data.
const std::map<DeviceType, std::pair<const std::uint8_t*, const std::uint8_t*>>& s_ElfEmbeddedFirmwareImages() {
    // Filled once, on first use. The numbers 1 to 8 are cast straight to DeviceType, so the
    // enumerators and the numbering of EmbeddedImage have to agree. An empty image still gets an
    // entry, with end equal to start.
    static const auto images = [] {
        std::map<DeviceType, std::pair<const std::uint8_t*, const std::uint8_t*>> table;
        for (int type = 1; type <= 8; ++type) {
            const std::span<const std::uint8_t> image = vexo_firmware::EmbeddedImage(type);
            table[static_cast<DeviceType>(type)] = {image.data() + image.size(), image.data()};
        }
        return table;
    }();
    return images;
}

}  // namespace

std::string BootloaderRequests::GetFirmwareId() {
    return Logged(
        [&] {
            // Zero-filled, so an answer shorter than 32 bytes is already terminated. An answer
            // that fills the buffer has no terminator, which is why the length is counted with a
            // bound below.
            unsigned char buffer[kFirmwareIdLength] = {};
            int result = 0;
            {
                std::lock_guard lock(getter_.GetEp0Mutex());
                result = cyrequests::detail::Control(getter_.GetCyEp0(), cyrequests::kVendorIn, kRequestFirmwareId, 0, 0,
                                                     buffer, kFirmwareIdLength, kRequestTimeoutMs);
            }
            // An empty answer counts as a failure just like a negative result; without this the
            // caller would get an empty ID and no error.
            if (result <= 0) throw std::runtime_error("stalled");
            std::size_t n = 0;
            while (n < kFirmwareIdLength && buffer[n] != 0) ++n;
            return std::string(reinterpret_cast<const char*>(buffer), n);
        },
        [](const char* why) { VEXO_LOG_ERROR("Failed getting firmware ID: {:s}", why); });
}

void BootloaderRequests::GetFirmwareVersion(vexo_usbdev::FirmwareVersion& version) {
    Logged(
        [&] {
            // Eight bytes carry at most four parts, one in each even byte: 3, 0, 1, 0, 7, 0, 0, 0
            // reads as 3, 1, 7, 0. After a short answer the missing parts are zero.
            unsigned char buffer[kVersionLength] = {};
            int result = 0;
            {
                std::lock_guard lock(getter_.GetEp0Mutex());
                result = cyrequests::detail::Control(getter_.GetCyEp0(), cyrequests::kVendorIn, kRequestBootLoaderVersion,
                                                     0, 0, buffer, kVersionLength, kRequestTimeoutMs);
            }
            // Thrown before the first part is stored, so a failed request leaves the caller's
            // version as it was.
            if (result <= 0) throw std::runtime_error("stalled");
            // Bytes 1, 3, 5 and 7 are not used.
            for (std::size_t i = 0; i < version.Parts.size(); ++i) version.Parts[i] = buffer[2 * i];
        },
        [](const char* why) { VEXO_LOG_ERROR("Failed getting firmware version: {:s}", why); });
}

bool BootloaderRequests::IsBootCodeRunning() {
    return Logged(
        [&] {
            std::lock_guard lock(getter_.GetEp0Mutex());
            return cywrapper::bootloader::IsRunning(getter_.GetCyEp0());
        },
        [](const char* why) { VEXO_LOG_ERROR("Get bootloader is running: {:s}", why); });
}

void BootloaderRequests::DownloadFromFile(std::string path) {
    VEXO_LOG_INFO("Downloading firmware from \"{:s}\"", path);
    try {
        // The lock ends with the try block, before either outcome is logged. Only
        // FirmwareDownloadError is logged here; other exceptions pass through without a line from
        // this method.
        std::lock_guard lock(getter_.GetEp0Mutex());
        // Reads the file (size checked first), validates the whole image, then writes it.
        cywrapper::bootloader::DownloadFirmwareToRAM(getter_.GetCyDevice(), getter_.GetCyEp0(), path);
    } catch (const cywrapper::FirmwareDownloadError& e) {
        VEXO_LOG_ERROR("Firmware download failed: {:s}", e.what());
        throw;
    }
    VEXO_LOG_INFO("Firmware download complete.");
}

void BootloaderRequests::DownloadFromResource(const void* data, std::size_t size) {
    VEXO_LOG_INFO("Downloading firmware from memory at {}, size {:d}", data, static_cast<unsigned long long>(size));
    try {
        // The caller's memory has to stay readable until the download returns.
        std::lock_guard lock(getter_.GetEp0Mutex());
        cywrapper::bootloader::DownloadFirmwareToRAM(getter_.GetCyDevice(), getter_.GetCyEp0(), data, size);
    } catch (const cywrapper::FirmwareDownloadError& e) {
        VEXO_LOG_ERROR("Firmware download failed: {:s}", e.what());
        throw;
    }
    VEXO_LOG_INFO("Firmware download complete.");
}

const std::string& FirmwareImageProvider::FileNameOf(DeviceType type) {
    const auto& files = s_FirmwareFiles();
    const auto it = files.find(type);
    if (it == files.end()) throw std::logic_error("Firmware file is not defined");
    return it->second;
}

std::optional<std::string> FirmwareImageProvider::FindInFilesystemAndGetPath(DeviceType type) {
    const std::filesystem::path file(FileNameOf(type));
    std::error_code error;
    // Resolves the bare name against the current directory and fails if nothing is there. The
    // error_code form turns that, and any other lookup error, into "no file" instead of an
    // exception.
    const std::filesystem::path path = std::filesystem::canonical(file, error);
    if (error) return std::nullopt;
    // The download validates the file completely before writing anything; this says which
    // file wins over the library's image.
    VEXO_LOG_INFO("Found firmware file \"{:s}\" in the working directory", path.string());
    return path.string();
}

std::optional<std::tuple<std::size_t, const void*>> FirmwareImageProvider::FindInResourcesAndGetData(DeviceType type) {
    const auto& images = s_ElfEmbeddedFirmwareImages();
    const auto it = images.find(type);
    if (it == images.end()) throw std::logic_error("Firmware image is not defined as embeddable resource");
    const auto [end, start] = it->second;
    // A known type without image bytes is an ordinary "not found", whereas a type missing from the
    // table is a programming error and throws above.
    if (start == nullptr || end == nullptr || end == start) return std::nullopt;
    return std::make_tuple(static_cast<std::size_t>(end - start), static_cast<const void*>(start));
}

}  // namespace vexo_cyusb

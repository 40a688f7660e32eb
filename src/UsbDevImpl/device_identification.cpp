/*
 * Works out which DeviceType is attached and, if the device is still in its bootloader, gets
 * application firmware running on it first. Inspect reads the firmware id to choose one of two
 * board families, then looks up the hardware revision in that family's table. A device in its
 * bootloader takes a detour: its type is looked up, the matching firmware is downloaded, the boot
 * state is checked again and the cached firmware id is refreshed. Both routes then meet in the
 * same application checks. Failures leave as exceptions, so a returned type means that each check
 * passed.
 */
#include "vexo_usbdev/identification_impl.hpp"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "vexo_log/log.hpp"

namespace vexo_usbdev {

const std::map<std::string_view, DeviceType> s_BndkDevices = {
    {"2.02", DeviceType::brindak_v2_x}, {"2.03", DeviceType::brindak_v2_x}, {"3.00", DeviceType::brindak_v3_0},
    {"3.01", DeviceType::brindak_v3_1}, {"3.02", DeviceType::brindak_v3_2}, {"3.03", DeviceType::brindak_v3_3},
};
const std::map<std::string_view, DeviceType> s_KolpDevices = {
    {"2.01", DeviceType::kolp_v2_0_1},
    {"2.10", DeviceType::kolp_v2_1_0},
    {"2.11", DeviceType::kolp_v2_1_1},
};

namespace {

constexpr int kDownloadAttempts = 5;
constexpr std::string_view kBndkApplication = "BNDK";
constexpr std::string_view kKolpApplication = "KOLP";
constexpr std::string_view kBndkBootLoader = "BNDK BL";
constexpr std::string_view kKolpBootLoader = "KOLP BL";

void Sleep(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

DeviceType Lookup(const std::map<std::string_view, DeviceType>& table, const std::string& revision) {
    auto it = table.find(revision);
    if (it == table.end()) throw std::runtime_error("Device hw revision is not supported");
    return it->second;
}

// Up to five attempts; the last failure wins.
template <class Attempt>
void Attempts(Attempt&& attempt, unsigned retry_ms) {
    // Never null at the rethrow, because the loop runs at least once and ends only after a caught
    // failure. An exception not derived from std::exception is not caught and ends the retries at
    // once.
    std::exception_ptr last;
    for (int i = 0; i < kDownloadAttempts; ++i) {
        try {
            attempt();
            return;
        } catch (const std::exception&) {
            last = std::current_exception();
        }
        // No pause follows the final failure: with retry_ms at 100, five failures add 400 ms of
        // waiting, not 500.
        if (i + 1 < kDownloadAttempts) Sleep(retry_ms);
    }
    std::rethrow_exception(last);
}

}  // namespace

InspectorImpl::InspectorImpl(Inspector::Locator& locator, Inspector::Delays delays)
    : info_(locator.GetDeviceInfo()),
      firmware_(locator.GetFirmwareInfo()),
      images_(locator.GetFirmwareImageProvider()),
      bootl_(locator.GetBootlOps()),
      delays_(delays) {
    // The id is read once here and kept, so it goes stale when other firmware starts and must then
    // be refreshed.
    RefreshFirmwareId();
}

void InspectorImpl::RefreshFirmwareId() { firmware_id_ = firmware_.GetFirmwareId(); }
bool InspectorImpl::IsBootCodeRunning() const { return bootl_.IsBootCodeRunning(); }

void InspectorImpl::EnsureApplCodeIsRunning() const {
    if (IsBootCodeRunning()) throw std::runtime_error("Device still running bootloader");
}

std::string InspectorImpl::GetHwBoardRevision() const { return info_.GetBoardRevision(); }
std::string InspectorImpl::GetHwBoardSerial() const { return info_.GetSerialNumber(); }

void InspectorImpl::EnsureIsSuperSpeedDevice() const {
    if (!info_.IsSuperSpeedDevice()) throw std::runtime_error("Device not enumerated as a super speed device");
}

bool InspectorImpl::IsBoardRevision(std::string_view revision) const { return revision == GetHwBoardRevision(); }

std::string InspectorImpl::GetFwBootlVersion() const {
    FirmwareVersion version;
    firmware_.GetFirmwareVersion(version);
    return fmt::format("{:d}.{:d}.{:d}.{:d}", version.Parts[0], version.Parts[1], version.Parts[2], version.Parts[3]);
}

void InspectorImpl::DownloadApplFw(DeviceType type) {
    // A file in the working directory always wins; one that fails five times is not replaced
    // by the library's image, so that a wrong file is noticed.
    if (auto path = images_.FindInFilesystemAndGetPath(type)) {
        Attempts([&] { bootl_.DownloadFromFile(*path); }, delays_.retry_ms);
    } else {
        auto image = images_.FindInResourcesAndGetData(type);
        // Thrown outside Attempts, since trying again would not make a missing image appear.
        if (!image) throw std::runtime_error("Application firmware is missing");
        const auto [size, start] = *image;
        // The init captures are needed because C++17 lambdas cannot capture structured bindings
        // directly. Note that the pair holds size first, while the call takes start first.
        Attempts([&, size = size, start = start] { bootl_.DownloadFromResource(start, size); }, delays_.retry_ms);
    }
    // Reached only after a successful download; gives the device time before the caller queries it
    // again.
    Sleep(delays_.settle_ms);
}

DeviceType Inspector::Inspect(Locator& locator) { return Inspect(locator, Delays{}); }

DeviceType Inspector::Inspect(Locator& locator, const Delays& delays) {
    InspectorImpl impl(locator, delays);
    // Keeps the state found at the start, even after a download, so that a device already logged
    // as a bootloader is not logged twice.
    const bool boot_loader = impl.IsBootCodeRunning();

    if (boot_loader) {
        DeviceType type{};
        if (impl.FirmwareId() == kBndkBootLoader) {
            VEXO_LOG_INFO("Found Brindak v{:s} s/n:{:s} bootloader v{:s}", impl.GetHwBoardRevision(),
                          impl.GetHwBoardSerial(), impl.GetFwBootlVersion());
            // An unsupported revision throws here, before anything is downloaded, but after the
            // log line has recorded it.
            type = Lookup(s_BndkDevices, impl.GetHwBoardRevision());
        } else if (impl.FirmwareId() == kKolpBootLoader) {
            VEXO_LOG_INFO("Found KOLP v{:s} s/n:{:s} bootloader v{:s}", impl.GetHwBoardRevision(),
                          impl.GetHwBoardSerial(), impl.GetFwBootlVersion());
            type = Lookup(s_KolpDevices, impl.GetHwBoardRevision());
        } else {
            VEXO_LOG_ERROR("Found unknown device with bootloader running.");
            throw std::runtime_error("Unknown device with bootloader running");
        }
        impl.DownloadApplFw(type);
        bool still_boot_loader = false;
        try {
            still_boot_loader = impl.IsBootCodeRunning();
        } catch (const std::exception& e) {
            // A controller that re-enumerates after the jump is gone from the old connection;
            // when the caller can find it again, identification goes on over the new one.
            if (!locator.ReconnectAfterDownload) throw;
            VEXO_LOG_INFO("Device left the bus after the firmware download ({:s}); finding it again", e.what());
            locator.ReconnectAfterDownload();
            // The same impl is used after reconnecting, so the objects it got from the locator
            // must work over the new connection. A second failure here goes straight to the
            // caller.
            still_boot_loader = impl.IsBootCodeRunning();
        }
        if (still_boot_loader) throw std::runtime_error("Device still running bootloader");
        // Without this the id would still be the bootloader's, such as "BNDK BL", and would match
        // neither application name below.
        impl.RefreshFirmwareId();
    }

    // The family is chosen afresh from the running application, not carried over from the
    // bootloader branch.
    const std::map<std::string_view, DeviceType>* table = nullptr;
    if (impl.FirmwareId() == kBndkApplication) {
        if (!boot_loader)
            VEXO_LOG_INFO("Found Brindak v{:s} s/n:{:s}", impl.GetHwBoardRevision(), impl.GetHwBoardSerial());
        table = &s_BndkDevices;
    } else if (impl.FirmwareId() == kKolpApplication) {
        if (!boot_loader)
            VEXO_LOG_INFO("Found KOLP v{:s} s/n:{:s}", impl.GetHwBoardRevision(), impl.GetHwBoardSerial());
        table = &s_KolpDevices;
    } else {
        VEXO_LOG_ERROR("Found unknown device with application firmware running.");
        throw std::runtime_error("Unknown device with application firmware running");
    }
    // The link comes before the revision: a known board on a slow link reports the link.
    impl.EnsureIsSuperSpeedDevice();
    // For example, id "BNDK" with revision "3.01" returns brindak_v3_1, while "KOLP" with "3.01"
    // throws.
    return Lookup(*table, impl.GetHwBoardRevision());
}

}  // namespace vexo_usbdev

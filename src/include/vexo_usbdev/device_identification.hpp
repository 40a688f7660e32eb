// Identification of an opened detector: which of the eight device types it is, after starting
// its application firmware when the controller still runs its USB boot loader.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "vexo_usbdev/device_info.hpp"
#include "vexo_usbdev/device_type.hpp"
#include "vexo_usbdev/firmware.hpp"

namespace vexo_usbdev {

// Board revision text of the device descriptor ("3.02") to device type, per family; exact,
// case-sensitive match of the whole text.
extern const std::map<std::string_view, DeviceType> s_BndkDevices;
extern const std::map<std::string_view, DeviceType> s_KolpDevices;

class Inspector {
public:
    struct Locator {
        std::function<IDeviceInfo&()> GetDeviceInfo;
        std::function<IFirmwareInfo&()> GetFirmwareInfo;
        std::function<IBootlOps&()> GetBootlOps;
        std::function<IFirmwareImageProvider&()> GetFirmwareImageProvider;
        // Optional: finds the device again when the controller left the bus after the
        // download and came back as a new device, and reconnects the objects above to it.
        std::function<void()> ReconnectAfterDownload;
    };

    // Throws std::runtime_error for a device that is not one of the supported types, runs on a
    // link slower than SuperSpeed, or whose application firmware cannot be started; failures of
    // the requests themselves pass through unchanged.
    static DeviceType Inspect(Locator& locator);

    // Between failed download attempts, and after a successful one before the device is asked
    // again. Tests shorten them.
    struct Delays {
        unsigned retry_ms = 100;
        unsigned settle_ms = 1000;
    };
    static DeviceType Inspect(Locator& locator, const Delays& delays);
};

// The working object of one Inspect call.
class InspectorImpl {
public:
    explicit InspectorImpl(Inspector::Locator& locator, Inspector::Delays delays = {});

    void RefreshFirmwareId();
    const std::string& FirmwareId() const { return firmware_id_; }
    bool IsBootCodeRunning() const;
    void EnsureApplCodeIsRunning() const;
    std::string GetHwBoardRevision() const;
    std::string GetHwBoardSerial() const;
    void EnsureIsSuperSpeedDevice() const;
    bool IsBoardRevision(std::string_view revision) const;
    std::string GetFwBootlVersion() const;
    // Up to 5 attempts from the working directory's file when there is one, otherwise from the
    // image carried in the library; the last failure is thrown after the fifth.
    void DownloadApplFw(DeviceType type);

private:
    IDeviceInfo& info_;
    IFirmwareInfo& firmware_;
    IFirmwareImageProvider& images_;
    IBootlOps& bootl_;
    std::string firmware_id_;
    Inspector::Delays delays_;
};

}  // namespace vexo_usbdev

// Identification of an opened detector: which of the eight device types it is, after starting
// its application firmware when the controller still runs its USB boot loader. The transport
// fills the Locator; the device models (UsbDevImpl) implement Inspect.
#pragma once

#include <functional>

#include "vexo_usbdev/device_info.hpp"
#include "vexo_usbdev/device_type.hpp"
#include "vexo_usbdev/firmware.hpp"

namespace vexo_usbdev {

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

}  // namespace vexo_usbdev

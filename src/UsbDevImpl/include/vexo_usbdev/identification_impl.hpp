// The device models' side of identification and model building: the working object of one
// Inspector::Inspect call, the board-revision tables, and the DeviceModels that the library's
// context factory hands to the transport.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "vexo_usbdev/device_identification.hpp"
#include "vexo_usbdev/library_getters.hpp"

namespace vexo_usbdev {

// Board revision text of the device descriptor ("3.02") to device type, per family; exact,
// case-sensitive match of the whole text.
extern const std::map<std::string_view, DeviceType> s_BndkDevices;
extern const std::map<std::string_view, DeviceType> s_KolpDevices;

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

// Identification by Inspector::Inspect and the model factories registered by type.
DeviceModels LibraryDeviceModels();

}  // namespace vexo_usbdev

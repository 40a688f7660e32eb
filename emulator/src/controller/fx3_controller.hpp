// The emulated FX3 USB controller of one detector: answers the standard requests, runs the
// boot loader or the application's own requests (firmware identifier, boot-loader version,
// status word), applies injected faults, keeps the log of control requests, and passes every
// other vendor request and bulk OUT transfer on to the board.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "boards/detector_services.hpp"
#include "controller/boot_loader.hpp"
#include "usbdevfs/descriptors.hpp"
#include "vexo_emu/emulator.hpp"

namespace vexo_emu::controller {

// Firmware status word the application reports for a request that nobody handles: FX3 error
// 64, "One or more parameters to a function are invalid."
inline constexpr std::uint32_t kStatusInvalidParameter = 0x00000040;

class Fx3Controller {
public:
    struct EndpointOps {
        std::function<bool(std::uint8_t)> is_halted;
        std::function<void(std::uint8_t)> halt;
        std::function<void(std::uint8_t)> clear_halt;
    };

    Fx3Controller(const DeviceProfile& profile, const usbdevfs::DescriptorSet& descriptors,
                  DeviceSide& device, EndpointOps endpoints);

    // Engine thread.
    ControlReply HandleControl(const SetupPacket& setup, std::span<const std::uint8_t> out_data);
    bool HandleBulkOut(std::uint8_t endpoint, std::span<const std::uint8_t> data);

    ControllerState State() const;
    bool WaitForState(ControllerState state, std::chrono::milliseconds timeout) const;
    std::string LastBootError() const;
    void CorruptNextReadBack();
    void RefuseJump(bool refuse);
    std::uint32_t StatusWord() const;
    void SetStatusWord(std::uint32_t word);

    struct Fault {
        enum class Action { kStall, kShort, kNoReply, kReplace, kAckWithStatus };
        RequestMatch match;
        Action action = Action::kStall;
        int times = -1;
        std::size_t length = 0;            // kShort
        std::vector<std::uint8_t> data;    // kNoReply: partial bytes; kReplace: the reply
        std::uint32_t status_word = 0;     // kStall: reported afterwards when non-zero; kAckWithStatus: always
    };
    void AddFault(Fault fault);
    void ClearFaults();

    void SetVendorHandler(Device::VendorHandler handler);
    void SetBoard(std::unique_ptr<Board> board);
    // The detector's own requests and chips, asked after the board (outlives the controller's use).
    void SetServices(boards::DetectorServices* services);
    // Tells the board that the application runs (used at attach time).
    void StartApplicationIfRunning();
    // Called (engine thread, no lock held) instead of starting the application in place when
    // the device re-enumerates after a download.
    void SetReenumerateHook(std::function<void()> hook);

    std::vector<ControlRecord> Log() const;
    void ClearLog();

private:
    ControlReply Dispatch(const SetupPacket& setup, std::span<const std::uint8_t> out_data);
    ControlReply Standard(const SetupPacket& setup);
    ControlReply Vendor(const SetupPacket& setup, std::span<const std::uint8_t> out_data);
    std::vector<std::uint8_t> FirmwareIdReply(std::uint16_t length) const;

    const int device_type_;
    const std::string firmware_id_;  // "BNDK" / "KOLP"
    const std::vector<std::uint16_t> boot_loader_version_;
    const usbdevfs::DescriptorSet& descriptors_;
    DeviceSide& device_;
    const EndpointOps endpoints_;

    mutable std::mutex mu_;  // guards every member below
    mutable std::condition_variable state_cv_;
    ControllerState state_;
    std::uint32_t status_word_ = 0;
    BootLoader boot_loader_;
    std::vector<Fault> faults_;
    std::vector<ControlRecord> log_;
    std::shared_ptr<Device::VendorHandler> vendor_handler_;
    std::shared_ptr<Board> board_;
    std::function<void()> reenumerate_;
    bool left_bus_ = false;  // the application started on the device that comes back
    boards::DetectorServices* services_ = nullptr;
};

}  // namespace vexo_emu::controller

// Detector emulator for tests: emulated detectors beneath the real libusb-1.0.
//
// umockdev fakes sysfs, udev and the usbdevfs device nodes; this emulator serves the usbdevfs
// ioctls of every node it creates, so libusb enumerates, opens and transfers exactly as on
// real hardware. The process must run under `umockdev-wrapper` (tests registered with
// `vexo_add_test(... EMULATOR)` do), or use the launcher `vexo-emulate`, which runs another
// command with detectors attached.
//
// Attaching a detector in a test:
//
//     vexo_emu::Emulator emulator;                           // one umockdev testbed
//     vexo_emu::DeviceProfile profile;
//     profile.device_type = 5;                                  // "3.02", first family
//     profile.serial = "ABC123";
//     vexo_emu::Device& device = emulator.Attach(profile);
//     // ... libusb_init / libusb_get_device_list / libusb_open as usual ...
//     device.StallRequest({.request = 0xB0});                // fault injection
//     device.PushIn(0x81, {.bytes = {1, 2, 3}});             // device-side data
//     device.Items().Add(vexo_emu::StateItem{.name = "PELT1", .max = 10});  // named items
//     device.Eeprom().Read(0, 16);                           // chips behind the buses
//     device.Packets().OpenShutter(1000);                    // first family: packets on 0x81
//     // second family: device.Kolp() (frames, pixel matrix), device.PushMonitorRecords(...)
//
// Create the Emulator before the libusb context that should see its devices (libusb scans
// sysfs when a context starts; later attachments reach running contexts as hotplug events).
// Only one Emulator may live at a time in a process. Destroying it unplugs every device; close
// the libusb handles first.
//
// Speed: a process that links vexo_emulator (statically) serves the ioctls of its own libusb
// on the calling thread: the library defines `ioctl` and `close`, ahead of umockdev's preload,
// and passes on every call that is not for an emulated node (usbdevfs/direct_ioctl.hpp). Other
// processes (the launcher's command) and ctypes users go through umockdev's socket.
//
// Layers (emulator/src/): usbdevfs/ (testbed and sysfs, descriptor builder, ioctl server and
// its direct path, URB engine), controller/ (FX3 boot loader, standard and vendor request
// dispatch, status word, named items), peripherals/ (EEPROM, flash, AXI registers), boards/
// (per-device models behind the Board extension point of board.hpp, the detector services:
// buses, second-family requests, packet source).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexo_emu/board.hpp"
#include "vexo_emu/brindak.hpp"
#include "vexo_emu/brindak_pixel_matrix.hpp"
#include "vexo_emu/detector.hpp"
#include "vexo_emu/generic_flash.hpp"
#include "vexo_emu/items.hpp"
#include "vexo_emu/kolp_firmware_items.hpp"
#include "vexo_emu/peripherals.hpp"

namespace vexo_emu {

// The detector's USB identity (the build setting VEXO_USB_VENDOR_ID / VEXO_USB_PRODUCT_ID).
std::uint16_t DetectorVendorId();
std::uint16_t DetectorProductId();

enum class Family { kBrindak, kKolp };

// Family of a device type 1..8 (3, 7 and 8 are the second family); throws
// std::invalid_argument for any other value.
Family FamilyOf(int device_type);
// bcdDevice that selects a device type (type 1 answers 0x0202).
std::uint16_t BoardRevisionOf(int device_type);

enum class TransferKind { kBulk, kInterrupt };

struct EndpointProfile {
    std::uint8_t address = 0x81;
    TransferKind kind = TransferKind::kBulk;
    std::uint16_t max_packet_size = 1024;  // wMaxPacketSize
    std::uint8_t max_burst = 0;            // SuperSpeed companion bMaxBurst
    std::uint16_t bytes_per_interval = 0;  // SuperSpeed companion wBytesPerInterval
    std::uint8_t interval = 0;             // bInterval
};

struct DeviceProfile {
    int device_type = 5;
    // nullopt: a unique serial is made up ("EMU" + a number); "": the device has no serial
    // string (iSerialNumber 0).
    std::optional<std::string> serial;
    std::optional<std::uint16_t> board_revision;  // bcdDevice; default BoardRevisionOf(type)
    std::uint16_t vendor_id = DetectorVendorId();
    std::uint16_t product_id = DetectorProductId();
    std::string manufacturer = "Vexo";
    std::optional<std::string> product;  // default "Brindak" / "Kolp"
    // Link speed in Mbit/s as sysfs reports it: 5000 (SuperSpeed), 10000, 480, 12.
    unsigned speed = 5000;
    // The controller starts in its USB boot loader and needs a firmware download.
    bool boot_loader = false;
    // false: the device is listed but its node cannot be opened.
    bool openable = true;
    std::uint8_t bus = 0;             // 0: bus 2 at SuperSpeed, bus 1 (a USB 2 root hub) below
    std::vector<std::uint8_t> ports;  // port path; empty: the next free port of the root hub
    // Descriptor overrides (defaults follow the family and the link speed).
    std::optional<std::uint16_t> bcd_usb;
    std::optional<std::uint8_t> max_packet_size0;
    std::optional<std::vector<EndpointProfile>> endpoints;
    std::vector<std::uint16_t> boot_loader_version = {1, 3, 4, 0};  // 0xC8 reply components
    // IN endpoints that stream endlessly from attach time: full transfers whose bytes count up
    // (byte i of the stream is i modulo 256). For devices of a launched command.
    std::vector<std::uint8_t> streams;
    // After a successful jump the controller leaves the bus and comes back as a new device
    // (same serial and port, application firmware, default board, a new address), instead of
    // switching in place: the old handle then sees ENODEV; the new device is the Emulator's
    // last one (see Emulator::WaitForDeviceCount).
    bool reenumerate_after_download = false;
    // How long a re-enumerating controller stays off the bus between leaving it and coming back.
    std::chrono::milliseconds reattach_delay{0};
    // Second family: Timepix chips on the board (1: a 1x1 layout, 4: 2x2, others: 1xN).
    unsigned chips = 1;
    // Second family: the firmware's item table (kolp_firmware_items.hpp) instead of an empty one.
    bool firmware_items = false;
    // Second family: hardware frames (request 0x1B) come this far apart, the first at once, as
    // a detector exposing them does; 0: as fast as the host reads them (KolpBoard::SetFrameInterval).
    std::chrono::microseconds frame_interval{0};
    // Every this long (the first at once), one monitor record per ADC item on 0x82 with the
    // item's value, as the firmware reports its readings; 0: none.
    std::chrono::milliseconds monitor_period{0};
};

// "type=5,serial=ABC123,speed=480,boot=1,rev=0x0302,ports=1.4,bus=3,openable=0,stream=0x81,
// reenum=1,reattach=500,chips=4,items=1,fps=20,frame_interval=50,monitor_period=200" (keys in any
// order, all optional; reattach, frame_interval and monitor_period in milliseconds, fps frames
// per second, either of the two setting the frame interval). Throws std::invalid_argument with
// the offending item.
DeviceProfile ParseDeviceProfile(std::string_view text);

// Matches control requests for fault injection; an empty field matches anything.
struct RequestMatch {
    std::optional<std::uint8_t> request_type = std::nullopt;
    std::optional<std::uint8_t> request = std::nullopt;
    std::optional<std::uint16_t> value = std::nullopt;
    std::optional<std::uint16_t> index = std::nullopt;

    bool Matches(const SetupPacket& setup) const;
};

// One control request as the device saw it, with its outcome.
struct ControlRecord {
    SetupPacket setup;
    std::vector<std::uint8_t> out_data;  // data stage of an OUT request
    ControlReply::Kind outcome = ControlReply::Kind::kData;
    std::size_t reply_length = 0;        // bytes returned by an IN request
};

enum class ControllerState { kBootLoader, kApplication };

class DeviceImpl;
class EmulatorImpl;

// One emulated detector. Owned by its Emulator; references stay valid until it is destroyed.
// Every member function is thread-safe.
class Device : public DeviceSide {
public:
    ~Device() override;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const DeviceProfile& Profile() const;
    std::string Serial() const;
    std::uint8_t BusNumber() const;
    std::uint8_t Address() const;
    std::string DevNode() const;      // "/dev/bus/usb/002/003"
    std::string SysfsPath() const;    // "/sys/devices/usb2/2-1"

    // --- controller ---
    ControllerState State() const;
    // Waits until the controller reaches `state`; false after the time-out.
    bool WaitForState(ControllerState state, std::chrono::milliseconds timeout) const;
    // Why the last boot download did not start the application ("" when it did or none ran).
    std::string LastBootError() const;
    // The next 0xA0 read-back returns its first byte inverted, once.
    void CorruptNextReadBack();
    // The jump request is refused (stalled) while set; the boot loader keeps running.
    void RefuseJump(bool refuse);
    std::uint32_t StatusWord() const;
    void SetStatusWord(std::uint32_t word) override;

    // --- control-request faults, applied before any normal handling; `times` < 0: always ---
    void StallRequest(const RequestMatch& match, int times = -1, std::uint32_t status_word = 0);
    // IN requests of that kind are answered with at most `length` bytes.
    void ShortReply(const RequestMatch& match, std::size_t length, int times = -1);
    // The device never answers; `partial` is delivered before the silence.
    void NoReply(const RequestMatch& match, int times = -1, std::vector<std::uint8_t> partial = {});
    // IN requests of that kind are answered with `data` (cut to wLength).
    void ReplaceReply(const RequestMatch& match, std::vector<std::uint8_t> data, int times = -1);
    // The request is handled as usual, then `status_word` is left for the status probe (the
    // firmware noticed a failure after taking the request).
    void AckWithStatus(const RequestMatch& match, std::uint32_t status_word, int times = -1);
    // The status word read (IN 0x00) stalls.
    void UnreadableStatusWord(int times = -1);
    void ClearFaults();

    // Answers vendor requests in application mode before the board; nullopt passes the
    // request on. Runs on the device's URB engine thread; must not block.
    using VendorHandler = std::function<std::optional<ControlReply>(
        const SetupPacket& setup, std::span<const std::uint8_t> out_data)>;
    void SetVendorHandler(VendorHandler handler);
    // Replaces the board model (the default one knows no vendor request).
    void SetBoard(std::unique_ptr<Board> board);

    std::vector<ControlRecord> ControlLog() const;
    void ClearControlLog();

    // --- the detector behind the controller (asked after the vendor handler and the board) ---
    // Named items (requests 0x01, 0x02, 0x03, 0x05); empty until a test or model fills them.
    ItemTable& Items();
    // 24CS512 on I2C: select 0 on every board, select 3 too on types 5 and 6.
    // std::out_of_range for another select.
    Eeprom24cs512& Eeprom(std::uint8_t select = 0);
    // S25FS128S on SPI bus 0 slave 0 (slave 3 on type 1) and bus 1 slave 0 (second family).
    FlashS25fs128s& Flash(std::uint8_t bus = 0, std::uint8_t slave_select = 0);
    // First family (brindak.hpp): the SPI ADC on bus 0 slave 1, and on type 1 the bias DAC
    // (slave 0) and the bias parameter memory (slave 2). std::logic_error where absent.
    vexo_emu::SpiAdc& SpiAdc();
    vexo_emu::BiasDac& BiasDac();
    vexo_emu::BiasMemory& BiasMemory();
    AxiRegisters& Axi();
    // Further chips: an I2C chip is asked before the EEPROMs; an SPI chip replaces the one there
    // (nullptr: no chip, so every byte clocked in reads 0xFF, as an absent flash answers).
    void AttachI2c(std::shared_ptr<I2cChip> chip);
    void AttachSpi(std::uint8_t bus, std::uint8_t slave_select, std::shared_ptr<SpiChip> chip);
    // Type 8: the controller's generic-flash firmware behind the FLASH_*0 commands
    // (std::logic_error on other types).
    GenericFlashFirmware& GenericFlash();
    // First family: the packet source on 0x81 (std::logic_error on the second family). Once it
    // was used it serves 0x81, and chunks pushed there wait behind it.
    PacketSource& Packets();
    // First family: the trigger input of the board (std::logic_error on the second family).
    BrindakTriggerInput& TriggerInput();
    // First family: the chip's pixel matrix (brindak_pixel_matrix.hpp; std::logic_error on the
    // second family).
    BrindakPixelMatrix& PixelMatrix();
    // Second family: requests 0x10 to 0x1C, frames and pixel matrix (std::logic_error on the
    // first family).
    KolpBoard& Kolp();
    // Monitor records on interrupt IN 0x82: as many whole records per transfer as one packet of
    // the endpoint holds (six with the default 64-byte packets).
    void PushMonitorRecords(std::span<const MonitorRecord> records);
    // Raw bytes on 0x82 as one transfer (a corrupt tail: a length that is no multiple of 10).
    void PushMonitorBytes(std::vector<std::uint8_t> bytes);

    // --- endpoints (device side; see board.hpp) ---
    int DeviceType() const override;
    void PushIn(std::uint8_t endpoint, InChunk chunk) override;
    void SetInSource(std::uint8_t endpoint, InSource source) override;
    void Kick() override;
    void Halt(std::uint8_t endpoint) override;
    bool IsHalted(std::uint8_t endpoint) const;
    // How often the host cleared the endpoint's halt (CLEAR_HALT).
    int ClearHaltCount(std::uint8_t endpoint) const;
    // The host's submission of a transfer on the endpoint fails with -`error` (usbdevfs's
    // answer; EIO reaches libusb as LIBUSB_ERROR_IO), once, after `after` more succeed.
    void RefuseSubmission(std::uint8_t endpoint, int after, int error);
    // Host transfers submitted on the endpoint and not yet completed.
    std::size_t PendingTransfers(std::uint8_t endpoint) const;
    // Waits until at least `count` host transfers are pending; false after the time-out.
    bool WaitForPendingTransfers(std::uint8_t endpoint, std::size_t count,
                                 std::chrono::milliseconds timeout) const;
    // Data of the completed host OUT transfers, one element per transfer, oldest first; taking
    // them empties the list.
    std::vector<std::vector<std::uint8_t>> TakeOut(std::uint8_t endpoint);

    // --- connection ---
    // Unplugs the device: transfers in flight end with ESHUTDOWN, every later request with
    // ENODEV, and the device leaves sysfs with a "remove" uevent. Its port is free again.
    void Unplug();
    bool IsPlugged() const;
    // Open usbdevfs connections (libusb handles) to the node. A closed handle is noticed
    // asynchronously (umockdev's worker sees the socket close); wait for a count with
    // WaitForOpenHandles.
    std::size_t OpenHandles() const;
    // Waits until exactly `count` handles are open; false after the time-out.
    bool WaitForOpenHandles(std::size_t count, std::chrono::milliseconds timeout) const;
    // Interfaces claimed over all open handles.
    std::size_t ClaimedInterfaces() const;

private:
    friend class EmulatorImpl;
    explicit Device(std::unique_ptr<DeviceImpl> impl);
    std::unique_ptr<DeviceImpl> impl_;
};

struct EmulatorOptions {
    // Clients in this process are served on their own thread with their transfer buffers read
    // and written in place; clients in other processes always go through umockdev's socket.
    // false forces the socket for all.
    bool same_process_fast_path = true;
};

class Emulator {
public:
    // Creates the umockdev testbed. Throws std::runtime_error when the process does not run
    // under umockdev-wrapper or a second Emulator exists.
    explicit Emulator(EmulatorOptions options = {});
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    // Adds a device to the testbed (sysfs, node, ioctl server) and announces it with an "add"
    // uevent. Throws std::invalid_argument for an impossible profile (unknown device type,
    // duplicate port path).
    Device& Attach(const DeviceProfile& profile);
    std::size_t DeviceCount() const;
    // Waits until `count` devices were attached (re-enumerated devices count as new ones);
    // false after the time-out.
    bool WaitForDeviceCount(std::size_t count, std::chrono::milliseconds timeout) const;
    Device& At(std::size_t index);

    // The testbed root ($UMOCKDEV_DIR).
    std::string RootDir() const;

    static bool InMockEnvironment();

private:
    std::unique_ptr<EmulatorImpl> impl_;
};

}  // namespace vexo_emu

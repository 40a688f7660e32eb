// The USB context with its event thread, opened devices and device discovery.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

struct libusb_context;
struct libusb_device_handle;
struct libusb_device_descriptor;
struct libusb_config_descriptor;

namespace cywrapper {
namespace cyusb {

// One libusb context and the thread that runs its event loop; every asynchronous transfer
// completes on that thread ("CyWrapperUSB"). Always held through std::shared_ptr: by its
// creator, by every Device and by every endpoint made from it, so a handle is always closed
// before the libusb context is exited.
class Context {
public:
    // Initialises libusb and starts the event thread. Throws cyusb::Error when libusb cannot
    // be initialised. Without `register_hotplug` the context behaves as on a platform where
    // hotplug registration fails.
    explicit Context(bool register_hotplug = true);
    // Stop: set the stop flag, wake the event loop, join the thread, then release the libusb
    // context (libusb_exit runs when the last owner, possibly the event thread, lets go).
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    libusb_context* Native() const noexcept { return ctx_; }
    // A new shared owner of the libusb context: keeps it from being exited while held.
    std::shared_ptr<libusb_context> Owner() const { return owner_; }

private:
    libusb_context* ctx_ = nullptr;
    std::shared_ptr<libusb_context> owner_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    int hotplug_handle_ = 0;
    bool hotplug_registered_ = false;
};

// One opened libusb device handle. Move-only; destruction closes the handle, then releases
// the Context.
class Device {
public:
    Device() = default;
    Device(std::shared_ptr<Context> context, libusb_device_handle* handle) noexcept;
    ~Device();
    Device(Device&& other) noexcept;
    // Exchanges both members with the source; the source closes what this held.
    Device& operator=(Device&& other) noexcept;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    libusb_device_handle* Handle() const noexcept { return handle_; }
    const std::shared_ptr<Context>& GetContext() const noexcept { return context_; }
    bool HasHandle() const noexcept { return handle_ != nullptr; }

private:
    libusb_device_handle* handle_ = nullptr;
    std::shared_ptr<Context> context_;
};

}  // namespace cyusb

// Calls `fn` once per attached device with the detector's id pair that can be opened. A
// Device that `fn` moves out ends the walk; any other is closed before the next one.
void Enumerate(std::shared_ptr<cyusb::Context>& context, std::function<void(cyusb::Device&)> fn);
// Opens the device a locator names: "usb:sn:<serial>" or "usb:ix:<index>". Locator and open
// failures are std::runtime_error; libusb failures cyusb::Error.
cyusb::Device Open(std::shared_ptr<cyusb::Context>& context, const std::string& locator);

unsigned short VendorId(const cyusb::Device& device);
unsigned short ProductId(const cyusb::Device& device);
std::string Manufacturer(const cyusb::Device& device);
std::string Product(const cyusb::Device& device);
std::string SerialNumber(const cyusb::Device& device);
// bcdUSB as "j.mn" ("3.20").
std::string UsbVersion(const cyusb::Device& device);
// bcdDevice as "m.nn" ("3.02"): the board revision text.
std::string DeviceVersion(const cyusb::Device& device);
bool IsHighSpeed(const cyusb::Device& device);
// Super speed or super speed plus.
bool IsSuperSpeed(const cyusb::Device& device);
// "usb <bus>-<port>[.<port>...], device number <address>".
std::string InstancePath(const cyusb::Device& device);

namespace impl::format_bcd {
// Each nibble is a decimal digit; a nibble above 9 prints as its two-digit value.
std::string jjmn(uint16_t bcd);
std::string mmnn(uint16_t bcd);
}  // namespace impl::format_bcd

// Thin helpers over a handle, for the layers that need libusb's own structures.
unsigned short cyusb_getvendor(libusb_device_handle* handle);
unsigned short cyusb_getproduct(libusb_device_handle* handle);
int cyusb_get_device_descriptor(libusb_device_handle* handle, libusb_device_descriptor* descriptor);
uint8_t cyusb_get_busnumber(libusb_device_handle* handle);
uint8_t cyusb_get_devaddr(libusb_device_handle* handle);
int cyusb_get_active_config_descriptor(libusb_device_handle* handle, libusb_config_descriptor** config);
void cyusb_free_config_descriptor(libusb_config_descriptor* config);

}  // namespace cywrapper

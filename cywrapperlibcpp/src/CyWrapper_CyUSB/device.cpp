/*
 * Keeps libusb running and finds, opens and describes the supported USB devices. A Context owns
 * the libusb context and the thread that handles its events. Enumerate and Open walk a device
 * list, open matching entries and wrap the raw handle in a Device, which shares the Context so
 * that it outlives the handle. String reads go through EpTransfer and block until the event thread
 * delivers the completion, so they must not be made on that thread. Teardown runs in a fixed
 * order: close handles, stop the thread, release the libusb context.
 */
#include "cywrapper/device.hpp"

#include <libusb.h>

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cywrapper/endpoints.hpp"
#include "cywrapper/errors.hpp"
#include "vexo_base/device_locator.hpp"
#include "vexo_log/log.hpp"

namespace cywrapper {
namespace cyusb {
namespace {

int LIBUSB_CALL OnHotplugEvent(libusb_context*, libusb_device*, libusb_hotplug_event, void*) {
    // Stays registered for the context's whole life (return 0): it exists only so that its
    // deregistration is one more way to wake the event loop.
    return 0;
}

// The thread holds its own share of the context, so libusb_exit cannot run while the loop is
// inside libusb. Transfer callbacks such as EpTransfer::OnTransferCompleted run on this thread, so
// a callback that blocks holds up completions other threads wait for.
void RunEventLoop(std::shared_ptr<libusb_context> owner, const std::atomic<bool>* stop) {
    vexo::log::SetThreadName("CyWrapperUSB");
    // The flag is read between two calls, and libusb_handle_events can sleep for a long time, so
    // setting the flag without waking the loop does not end it promptly.
    while (!stop->load(std::memory_order_acquire)) {
        // Failures here (an interrupted poll) are transient; the stop flag decides the end.
        libusb_handle_events(owner.get());
    }
}

}  // namespace

// The thread starts last, when the shared owner and the stop flag it uses are ready. It keeps the
// address of stop_, so a Context must stay where it is while the thread runs.
Context::Context(bool register_hotplug) {
    libusb_context* ctx = nullptr;
    const int rc = libusb_init(&ctx);
    if (rc != 0) impl::cyusb::RaiseLibUsbError(rc);
    ctx_ = ctx;

    // With register_hotplug false the call is skipped, and a refused registration is no error. The
    // result is kept because the destructor may deregister the handle only after a successful
    // registration.
    hotplug_registered_ =
        register_hotplug &&
        libusb_hotplug_register_callback(ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED,
                                         LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY,
                                         LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                         OnHotplugEvent, nullptr, &hotplug_handle_) == LIBUSB_SUCCESS;
    if (!hotplug_registered_)
        VEXO_LOG_DEBUG("Hotplug registration unavailable; the event loop is woken directly");

    try {
        owner_ = std::shared_ptr<libusb_context>(ctx, [](libusb_context* c) { libusb_exit(c); });
    } catch (...) {
        libusb_exit(ctx);
        throw;
    }
    thread_ = std::thread(RunEventLoop, owner_, &stop_);
}

Context::~Context() {
    // The flag must be set before the wake-up. A loop woken first could still read false and go
    // back to sleep, and the join below would hang until some other event came.
    stop_.exchange(true, std::memory_order_acq_rel);
    // Wake the loop ourselves: relying on the hotplug deregistration alone left the thread
    // asleep in libusb for up to a minute when hotplug support was missing.
    libusb_interrupt_event_handler(ctx_);
    if (hotplug_registered_) libusb_hotplug_deregister_callback(ctx_, hotplug_handle_);
    // Once joined, the thread's share of the context is gone, so libusb_exit runs when the last
    // remaining share is released, normally on the next line.
    if (thread_.joinable()) thread_.join();
    owner_.reset();
}

Device::Device(std::shared_ptr<Context> context, libusb_device_handle* handle) noexcept
    : handle_(handle), context_(std::move(context)) {}

Device::~Device() {
    // The handle is closed while context_ is still held, because this Device may own the last
    // share and libusb_close needs a live context. A moved-from Device has a null handle and
    // closes nothing.
    if (handle_ != nullptr) libusb_close(handle_);
    handle_ = nullptr;
    context_.reset();
}

Device::Device(Device&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), context_(std::move(other.context_)) {}

// Swapping hands the previous handle of this object to other, whose destructor closes it. The old
// device can therefore stay open after the assignment for as long as other lives.
Device& Device::operator=(Device&& other) noexcept {
    std::swap(handle_, other.handle_);
    std::swap(context_, other.context_);
    return *this;
}

// Holds a device list; freeing it also unreferences the devices.
class usb_get_device_list_wrapper {
public:
    explicit usb_get_device_list_wrapper(libusb_context* ctx) {
        const ssize_t n = libusb_get_device_list(ctx, &list_);
        // A negative count is a libusb error code; there is no list to free in that case.
        if (n < 0) impl::cyusb::RaiseLibUsbError(static_cast<int>(n));
        count_ = static_cast<std::size_t>(n);
    }
    ~usb_get_device_list_wrapper() {
        if (list_ != nullptr) libusb_free_device_list(list_, 1);
    }
    usb_get_device_list_wrapper(const usb_get_device_list_wrapper&) = delete;
    usb_get_device_list_wrapper& operator=(const usb_get_device_list_wrapper&) = delete;

    // The device pointers are borrowed and valid while this wrapper lives. An opened device stays
    // valid beyond that, since libusb_open takes its own reference.
    libusb_device* const* begin() const { return list_; }
    libusb_device* const* end() const { return list_ + count_; }

private:
    libusb_device** list_ = nullptr;
    std::size_t count_ = 0;
};

}  // namespace cyusb

namespace {

// Both ids come from preprocessor macros, so one build recognises a single vendor and product
// pair.
constexpr uint16_t kVendorId = VEXO_USB_VENDOR_ID;
constexpr uint16_t kProductId = VEXO_USB_PRODUCT_ID;

// Also fills desc for the caller; Open reads the serial number index from it. A device whose
// descriptor cannot be read counts as no match instead of raising.
bool IsDetector(libusb_device* dev, libusb_device_descriptor& desc) {
    if (libusb_get_device_descriptor(dev, &desc) != 0) return false;
    return desc.idVendor == kVendorId && desc.idProduct == kProductId;
}

std::unique_ptr<cyusb::usb_get_device_list_wrapper> GetList(cyusb::Context& context) {
    // The owner copy keeps the libusb context alive only while the list is fetched; the
    // caller's shared pointer covers the walk.
    std::shared_ptr<libusb_context> owner = context.Owner();
    return std::make_unique<cyusb::usb_get_device_list_wrapper>(owner.get());
}

// Raises on failure, unlike IsDetector. libusb keeps the device descriptor in memory, so this
// sends nothing over the bus.
libusb_device_descriptor ReadDescriptor(const cyusb::Device& device) {
    libusb_device_descriptor desc{};
    const int rc = libusb_get_device_descriptor(libusb_get_device(device.Handle()), &desc);
    if (rc != 0) impl::cyusb::RaiseLibUsbError(rc);
    return desc;
}

// A string descriptor as the device sent it (at most 255 bytes). Read as an asynchronous
// request like every other one: only the Context's event thread handles libusb events.
// Failures raise by the transfer status table; a reply that is no string descriptor raises
// cyusb::Error(LIBUSB_ERROR_IO).
std::vector<unsigned char> ReadStringDescriptor(const cyusb::Device& device, uint8_t index, uint16_t language) {
    constexpr unsigned kTimeoutMs = 1000;
    constexpr uint16_t kMaxLength = 255;
    // The setup packet occupies the front and the reply lands behind it. Declared before the
    // transfer, the buffer also outlives it.
    alignas(8) unsigned char buffer[LIBUSB_CONTROL_SETUP_SIZE + kMaxLength] = {};
    // This must precede libusb_fill_control_transfer, which takes the transfer length from the
    // setup packet. The descriptor type is the high byte of the value and the index the low byte:
    // index 2 gives 0x0302.
    libusb_fill_control_setup(buffer, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                              static_cast<uint16_t>((LIBUSB_DT_STRING << 8) | index), language, kMaxLength);
    cyusb::EpTransfer transfer(buffer, static_cast<int>(sizeof(buffer)), kTimeoutMs);
    transfer.Prepare([&](libusb_transfer* t) {
        // Callback and user data can stay null because AwaitResult sets both just before it
        // submits.
        libusb_fill_control_transfer(t, device.Handle(), buffer, nullptr, nullptr, kTimeoutMs);
    });
    const auto [status, actual] = transfer.AwaitResult();
    impl::cyusb::ThrowForTransferStatus(status, kMaxLength, actual);
    const unsigned char* reply = buffer + LIBUSB_CONTROL_SETUP_SIZE;
    // The setup bytes are not counted in actual. reply[0] is the length the descriptor claims: a
    // claim of 6 with 4 bytes received is rejected. A claim of 0 or 1 passes, so callers must
    // check the size of the result.
    if (actual < 2 || reply[1] != LIBUSB_DT_STRING || reply[0] > actual)
        impl::cyusb::RaiseLibUsbError(LIBUSB_ERROR_IO);
    return std::vector<unsigned char>(reply, reply + reply[0]);
}

// The text of a string descriptor in the device's first language, as libusb's ASCII reading
// gives it: a character outside ASCII becomes '?', and the text ends at a NUL character or
// after 125 characters.
std::string ReadString(const cyusb::Device& device, uint8_t (*pick)(const libusb_device_descriptor&)) {
    const libusb_device_descriptor desc = ReadDescriptor(device);
    const uint8_t index = pick(desc);
    // Index 0 means that the device has no such string, so the result is empty and no transfer is
    // sent.
    if (index == 0) return {};
    const std::vector<unsigned char> languages = ReadStringDescriptor(device, 0, 0);
    if (languages.size() < 4) impl::cyusb::RaiseLibUsbError(LIBUSB_ERROR_IO);
    // Descriptor 0 lists language ids after its two header bytes, low byte first: 04 03 09 04
    // gives 0x0409.
    const auto language = static_cast<uint16_t>(languages[2] | (languages[3] << 8));
    const std::vector<unsigned char> text = ReadStringDescriptor(device, index, language);
    constexpr std::size_t kMaxCharacters = 125;
    std::string result;
    // Skips the two header bytes and reads 16-bit units; an odd last byte is ignored. The bytes 08
    // 03 41 00 E9 00 42 00 become "A?B", and a character stored as two units becomes two question
    // marks.
    for (std::size_t at = 2; at + 1 < text.size() && result.size() < kMaxCharacters; at += 2) {
        const unsigned char low = text[at];
        const unsigned char high = text[at + 1];
        if (low == 0 && high == 0) break;
        result.push_back((low & 0x80) != 0 || high != 0 ? '?' : static_cast<char>(low));
    }
    return result;
}

}  // namespace

// The Device passed to fn lives for one iteration and then closes its handle, so fn must move it
// out to keep it. Devices that cannot be opened are skipped. The context pointer is dereferenced
// and must not be null.
void Enumerate(std::shared_ptr<cyusb::Context>& context, std::function<void(cyusb::Device&)> fn) {
    VEXO_LOG_INFO("Enumerating devices");
    const auto list = GetList(*context);
    for (libusb_device* dev : *list) {
        libusb_device_descriptor desc{};
        if (!IsDetector(dev, desc)) continue;
        libusb_device_handle* handle = nullptr;
        if (libusb_open(dev, &handle) != 0) continue;
        cyusb::Device device(context, handle);
        fn(device);
        // Move-constructing from device leaves its handle null, which shows that fn has taken it
        // and ends the walk.
        if (!device.HasHandle()) break;
    }
}

cyusb::Device Open(std::shared_ptr<cyusb::Context>& context, const std::string& locator) {
    VEXO_LOG_INFO("Finding device by locator \"{:s}\"", locator);
    const auto list = GetList(*context);
    const vexo::DeviceLocator parsed = vexo::ParseDeviceLocator(locator);

    if (parsed.kind == vexo::DeviceLocator::Kind::Index) {
        const int index = parsed.index;
        int count = 0;
        for (libusb_device* dev : *list) {
            libusb_device_descriptor desc{};
            if (!IsDetector(dev, desc)) continue;
            // The index is zero-based and counts matching devices only. With a hub, detector A and
            // detector B in the list, index 1 passes over the hub, counts A as 0 and opens B.
            if (count++ != index) continue;
            libusb_device_handle* handle = nullptr;
            if (libusb_open(dev, &handle) != 0) break;
            cyusb::Device device(context, handle);
            VEXO_LOG_INFO("Opened device \"{:s}\"", InstancePath(device));
            return device;
        }
        throw std::runtime_error(fmt::format("Failed to open device with index {}", index));
    }

    const std::string& serial = parsed.serial;
    for (libusb_device* dev : *list) {
        libusb_device_descriptor desc{};
        if (!IsDetector(dev, desc) || desc.iSerialNumber == 0) continue;
        libusb_device_handle* handle = nullptr;
        if (libusb_open(dev, &handle) != 0) break;
        cyusb::Device device(context, handle);
        // The serial can be read only through an open handle, so a candidate is opened first and
        // closed at the end of the iteration if it differs. The comparison uses ReadString's ASCII
        // form, where other characters are '?'.
        if (SerialNumber(device) == serial) {
            VEXO_LOG_INFO("Opened device \"{:s}\"", InstancePath(device));
            return device;
        }
    }
    throw std::runtime_error("Failed to open device with sn " + serial);
}

unsigned short VendorId(const cyusb::Device& device) { return ReadDescriptor(device).idVendor; }
unsigned short ProductId(const cyusb::Device& device) { return ReadDescriptor(device).idProduct; }

// The lambda captures nothing and so converts to the function pointer ReadString takes. Nothing is
// cached here: a call for an existing string sends two control transfers.
std::string Manufacturer(const cyusb::Device& device) {
    return ReadString(device, [](const libusb_device_descriptor& d) { return d.iManufacturer; });
}
std::string Product(const cyusb::Device& device) {
    return ReadString(device, [](const libusb_device_descriptor& d) { return d.iProduct; });
}
std::string SerialNumber(const cyusb::Device& device) {
    return ReadString(device, [](const libusb_device_descriptor& d) { return d.iSerialNumber; });
}

std::string UsbVersion(const cyusb::Device& device) {
    return impl::format_bcd::jjmn(ReadDescriptor(device).bcdUSB);
}
std::string DeviceVersion(const cyusb::Device& device) {
    return impl::format_bcd::mmnn(ReadDescriptor(device).bcdDevice);
}

bool IsHighSpeed(const cyusb::Device& device) {
    return libusb_get_device_speed(libusb_get_device(device.Handle())) == LIBUSB_SPEED_HIGH;
}

// This is the speed of the current connection, so a SuperSpeed device on a USB 2 port yields
// false. FindEndpoint uses it to decide whether to read companion descriptors.
bool IsSuperSpeed(const cyusb::Device& device) {
    const int speed = libusb_get_device_speed(libusb_get_device(device.Handle()));
    return speed == LIBUSB_SPEED_SUPER || speed == LIBUSB_SPEED_SUPER_PLUS;
}

std::string InstancePath(const cyusb::Device& device) {
    libusb_device* dev = libusb_get_device(device.Handle());
    const unsigned bus = libusb_get_bus_number(dev);
    const unsigned address = libusb_get_device_address(dev);
    std::vector<uint8_t> ports(15);
    int n = libusb_get_port_numbers(dev, ports.data(), static_cast<int>(ports.size()));
    // Fifteen entries normally suffice; on overflow the query is repeated once with a larger
    // array.
    if (n == LIBUSB_ERROR_OVERFLOW) {
        ports.resize(64);
        n = libusb_get_port_numbers(dev, ports.data(), static_cast<int>(ports.size()));
    }
    if (n < 0) impl::cyusb::RaiseLibUsbError(n);
    // Bus 1, ports 2 and 4 and address 7 give "usb 1-2.4, device number 7". With no ports the part
    // from the dash on is left out.
    std::string text = fmt::format("usb {}", bus);
    for (int i = 0; i < n; ++i) text += fmt::format("{}{}", i == 0 ? "-" : ".", ports[static_cast<std::size_t>(i)]);
    text += fmt::format(", device number {}", address);
    return text;
}

namespace impl::format_bcd {

// Each hex digit is one decimal digit: 0x0210 gives "2.10" and 0x1234 gives "12.34".
std::string jjmn(uint16_t bcd) {
    const unsigned major = ((bcd >> 12) & 0xF) * 10 + ((bcd >> 8) & 0xF);
    return fmt::format("{}.{}{}", major, (bcd >> 4) & 0xF, bcd & 0xF);
}

// 0x0123 gives "1.23" and 0x0105 gives "1.05". It differs from jjmn for digits above 9, because
// the minor part is summed: 0x011A gives "1.20" here and "1.110" there.
std::string mmnn(uint16_t bcd) {
    const unsigned major = ((bcd >> 12) & 0xF) * 10 + ((bcd >> 8) & 0xF);
    const unsigned high = (bcd >> 4) & 0xF;
    const unsigned low = bcd & 0xF;
    if (high != 0) return fmt::format("{}.{}", major, high * 10 + low);
    return fmt::format("{}.0{}", major, low);
}

}  // namespace impl::format_bcd

// The descriptor starts zeroed and the return code is dropped, so a failed read yields 0.
unsigned short cyusb_getvendor(libusb_device_handle* handle) {
    libusb_device_descriptor desc{};
    (void)libusb_get_device_descriptor(libusb_get_device(handle), &desc);
    return desc.idVendor;
}

unsigned short cyusb_getproduct(libusb_device_handle* handle) {
    libusb_device_descriptor desc{};
    (void)libusb_get_device_descriptor(libusb_get_device(handle), &desc);
    return desc.idProduct;
}

// Returns libusb's code instead of raising, so the caller must check it before using the
// descriptor.
int cyusb_get_device_descriptor(libusb_device_handle* handle, libusb_device_descriptor* descriptor) {
    return libusb_get_device_descriptor(libusb_get_device(handle), descriptor);
}

uint8_t cyusb_get_busnumber(libusb_device_handle* handle) {
    return libusb_get_bus_number(libusb_get_device(handle));
}

uint8_t cyusb_get_devaddr(libusb_device_handle* handle) {
    return libusb_get_device_address(libusb_get_device(handle));
}

// On success the caller owns *config and must release it with cyusb_free_config_descriptor.
int cyusb_get_active_config_descriptor(libusb_device_handle* handle, libusb_config_descriptor** config) {
    return libusb_get_active_config_descriptor(libusb_get_device(handle), config);
}

void cyusb_free_config_descriptor(libusb_config_descriptor* config) {
    libusb_free_config_descriptor(config);
}

}  // namespace cywrapper

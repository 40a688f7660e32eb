/*
 * Reads identifying data from USB devices, lists the devices and opens one by locator.
 * DescriptorRequests asks the device on each call and supplies a log message for failures;
 * DeviceProperties sits on top and caches the strings. Enumerate builds this chain afresh for each
 * usable device and hands it to a callback. OpenDeviceByLocator walks the same enumeration and
 * moves the matching device out, with index lookup using the same control endpoint filter as the
 * listing so that positions agree.
 */
#include "vexo_cyusb/enumeration.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "logged.hpp"
#include "vexo_base/device_locator.hpp"
#include "vexo_log/log.hpp"
#include "vexo_sdkcpp/exceptions.hpp"

namespace vexo_cyusb {
namespace {

// Fills `cache` on first use; an empty answer leaves it empty, so the next call asks again.
template <class Read>
std::string_view Cached(std::mutex& mutex, std::string& cache, Read&& read) {
    // The lock stays held while read runs, so threads asking at the same time do not repeat a
    // request that has already given an answer. For the same reason read must not call anything
    // that takes this mutex.
    std::lock_guard lock(mutex);
    if (cache.empty()) cache = read();
    // The view points into the cached string and copies nothing, so it must not outlive the object
    // that owns the cache.
    return cache;
}

}  // namespace

std::string DescriptorRequests::GetManufacturer() {
    return Logged(
        [&] {
            // The manufacturer, product and serial getters hold the endpoint 0 mutex, so they
            // cannot run in the middle of another control exchange made under it. The other
            // getters below read without that lock.
            std::lock_guard lock(getter_.GetEp0Mutex());
            return cywrapper::Manufacturer(getter_.GetCyDevice());
        },
        [](const char* why) { VEXO_LOG_ERROR("Failed getting manufacturer string: {:s}", why); });
}

std::string DescriptorRequests::GetProduct() {
    return Logged(
        [&] {
            std::lock_guard lock(getter_.GetEp0Mutex());
            return cywrapper::Product(getter_.GetCyDevice());
        },
        [](const char* why) { VEXO_LOG_ERROR("Failed getting device product string: {:s}", why); });
}

std::string DescriptorRequests::GetSerialNumber() {
    return Logged(
        [&] {
            std::lock_guard lock(getter_.GetEp0Mutex());
            return cywrapper::SerialNumber(getter_.GetCyDevice());
        },
        [](const char* why) { VEXO_LOG_ERROR("Failed getting device serial number: {:s}", why); });
}

std::string DescriptorRequests::GetBoardRevision() {
    return Logged([&] { return cywrapper::DeviceVersion(getter_.GetCyDevice()); },
                  [](const char* why) { VEXO_LOG_ERROR("Failed getting board revision: {:s}", why); });
}

std::uint16_t DescriptorRequests::GetVendorId() {
    // USB vendor and product IDs are 16-bit fields, so narrowing to std::uint16_t loses nothing of
    // a valid ID.
    return Logged([&] { return static_cast<std::uint16_t>(cywrapper::VendorId(getter_.GetCyDevice())); },
                  [](const char* why) { VEXO_LOG_ERROR("Failed getting vendor ID: {:s}", why); });
}

std::uint16_t DescriptorRequests::GetProductId() {
    return Logged([&] { return static_cast<std::uint16_t>(cywrapper::ProductId(getter_.GetCyDevice())); },
                  [](const char* why) { VEXO_LOG_ERROR("Failed getting product ID: {:s}", why); });
}

std::string DescriptorRequests::GetDeviceInstancePath() {
    return Logged([&] { return cywrapper::InstancePath(getter_.GetCyDevice()); },
                  [](const char* why) { VEXO_LOG_ERROR("Failed getting instance path: {:s}", why); });
}

bool DescriptorRequests::IsHighSpeedDevice() {
    return Logged([&] { return cywrapper::IsHighSpeed(getter_.GetCyDevice()); },
                  [](const char* why) { VEXO_LOG_ERROR("Failed getting device speed: {:s}", why); });
}

bool DescriptorRequests::IsSuperSpeedDevice() {
    return Logged([&] { return cywrapper::IsSuperSpeed(getter_.GetCyDevice()); },
                  [](const char* why) { VEXO_LOG_ERROR("Failed getting device speed: {:s}", why); });
}

std::string_view DeviceProperties::GetDeviceInstancePath() {
    return Cached(cache_mutex_, instance_path_, [&] { return info_.GetDeviceInstancePath(); });
}

std::string_view DeviceProperties::GetManufacturer() {
    return Cached(cache_mutex_, manufacturer_, [&] { return info_.GetManufacturer(); });
}

std::string_view DeviceProperties::GetProduct() {
    // Product "Scope" and revision "1.2" give "Scope rev. 1.2". The fixed middle part means the
    // result is never empty, so the first successful read is kept even when the product string
    // itself is empty.
    return Cached(cache_mutex_, product_, [&] { return info_.GetProduct() + " rev. " + info_.GetBoardRevision(); });
}

std::string_view DeviceProperties::GetSerial() {
    return Cached(cache_mutex_, serial_, [&] { return info_.GetSerialNumber(); });
}

std::string_view DeviceProperties::GetConnectionString() {
    // Must come before the lock: GetSerial takes cache_mutex_ itself through Cached, and a second
    // lock by the same thread would deadlock.
    const std::string_view serial = GetSerial();
    std::lock_guard lock(cache_mutex_);
    // Without a serial the text stays open: it is formed again once a serial is read.
    if (connection_string_.empty() || serial.empty()) connection_string_ = "usb:sn:" + std::string(serial);
    // Serial "A17" gives "usb:sn:A17"; with no serial the text is just "usb:sn:". A view obtained
    // in that second case should not be kept, since the next call rewrites the string behind it.
    return connection_string_;
}

// Numbers and speed flags are not cached; each call goes through to info_.
std::uint16_t DeviceProperties::GetVendorId() { return info_.GetVendorId(); }
std::uint16_t DeviceProperties::GetProductId() { return info_.GetProductId(); }
bool DeviceProperties::IsHighSpeedDevice() { return info_.IsHighSpeedDevice(); }
bool DeviceProperties::IsSuperSpeedDevice() { return info_.IsSuperSpeedDevice(); }

EnumerableDeviceGetter::EnumerableDeviceGetter(cywrapper::cyusb::Device& device)
    : device_(device), ep0_(cywrapper::ControlEndPoint0Of(device)) {}

EnumContext::EnumContext() : context_(std::make_shared<cywrapper::cyusb::Context>()) {}

EnumContext::~EnumContext() = default;

// Matches the exact type only: asking for any interface other than IEnumerationManager throws
// UnsupportedInterface.
vexo_sdkcpp::IServiceBase* EnumContext::GetInterfaceImpl(const std::type_info& type) {
    if (type == typeid(vexo_sdkcpp::IEnumerationManager)) return static_cast<vexo_sdkcpp::IEnumerationManager*>(this);
    throw vexo_sdkcpp::exception::UnsupportedInterface(vexo_sdkcpp::kCannotQueryInterface);
}

namespace {

// A device whose control endpoint cannot be used (its descriptor reports an impossible packet
// size) cannot be opened either: it is left out like a device that refuses to open, instead
// of ending the listing of every other device.
bool HasUsableControlEndpoint(cywrapper::cyusb::Device& device) {
    // Tries to form the control endpoint and discards it. Only std::runtime_error and types
    // derived from it count as unusable; other exceptions pass on to the caller.
    try {
        (void)cywrapper::ControlEndPoint0Of(device);
        return true;
    } catch (const std::runtime_error& e) {
        VEXO_LOG_WARNING("Leaving out device \"{:s}\": {:s}", cywrapper::InstancePath(device), e.what());
        return false;
    }
}

}  // namespace

// Returns how many devices reached the callback, not how many were found: with three devices of
// which one has an unusable control endpoint, the result is 2. The properties object is a local of
// each round, so fn must copy any string it wants to keep after returning.
int EnumContext::Enumerate(std::function<void(vexo_sdkcpp::IEnumerationData&)> fn) {
    int count = 0;
    cywrapper::Enumerate(context_, [&](cywrapper::cyusb::Device& device) {
        // Has to precede the getter, whose constructor forms the same endpoint and would throw out
        // of the lambda.
        if (!HasUsableControlEndpoint(device)) return;
        EnumerableDeviceGetter getter(device);
        DescriptorRequests descriptors(getter);
        DeviceProperties properties(descriptors);
        fn(properties);
        ++count;
    });
    return count;
}

// Looks the device up by index or by serial number and returns it by value. If nothing matches,
// found keeps its default state without a handle, and that is what the std::runtime_error checks
// below test for.
cywrapper::cyusb::Device OpenDeviceByLocator(std::shared_ptr<cywrapper::cyusb::Context>& context,
                                             const std::string& locator) {
    VEXO_LOG_INFO("Finding device by locator \"{:s}\"", locator);
    const vexo::DeviceLocator parsed = vexo::ParseDeviceLocator(locator);
    cywrapper::cyusb::Device found;

    if (parsed.kind == vexo::DeviceLocator::Kind::Index) {
        const int index = parsed.index;
        // Counted over what enumeration lists, so an index read from vexo_dev_enumerate opens
        // that device even when an unopenable one sits before it.
        int position = 0;
        cywrapper::Enumerate(context, [&](cywrapper::cyusb::Device& device) {
            if (!HasUsableControlEndpoint(device)) return;
            // Position advances only for devices that passed the filter. With A unusable and B and
            // C usable, index 1 compares B at 0 and C at 1, so C is taken. The walk continues
            // after a match, but position has moved on and no second device can equal the index. A
            // negative index matches nothing and ends in the exception below.
            if (position++ == index) found = std::move(device);
        });
        if (!found.HasHandle()) throw std::runtime_error(fmt::format("Failed to open device with index {:d}", index));
    } else {
        const std::string& serial = parsed.serial;
        cywrapper::Enumerate(context, [&](cywrapper::cyusb::Device& device) {
            std::string candidate;
            try {
                candidate = cywrapper::SerialNumber(device);
            } catch (const std::exception& e) {
                // One device that does not answer must not hide the wanted one behind it.
                VEXO_LOG_DEBUG("Skipping a device whose serial number cannot be read: {:s}", e.what());
                return;
            }
            // The empty check keeps a device that reports no serial from matching an empty one in
            // the locator. Each match overwrites found, so with duplicate serials the last device
            // listed is kept.
            if (!candidate.empty() && candidate == serial) found = std::move(device);
        });
        if (!found.HasHandle()) throw std::runtime_error("Failed to open device with sn " + serial);
    }
    VEXO_LOG_INFO("Opened device \"{:s}\"", cywrapper::InstancePath(found));
    return found;
}

}  // namespace vexo_cyusb

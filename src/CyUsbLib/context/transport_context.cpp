/*
 * Opens a detector over USB, finds out what it is, builds the matching device model and takes
 * everything down again. DevOpen connects first and lets identification run, which may load
 * firmware and reopen the device; only then does it select the configuration, create the endpoints
 * and build the model. The context is itself the registry of device and endpoints that its helpers
 * work through, so they see a replaced device at once. Closing runs the other way: the model's
 * threads stop before the request objects, the device and the USB context go.
 */
#include "vexo_cyusb/transport_context.hpp"

#include <libusb-1.0/libusb.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "cywrapper/cywrapper.hpp"
#include "vexo_cyusb/bootloader_requests.hpp"
#include "vexo_cyusb/bulk_streams.hpp"
#include "vexo_cyusb/generic_requests.hpp"
#include "vexo_cyusb/kolp_requests.hpp"
#include "vexo_cyusb/monitor_pipe.hpp"
#include "vexo_log/log.hpp"
#include "vexo_sdkcpp/configuration.hpp"
#include "vexo_sdkcpp/enumeration.hpp"
#include "vexo_sdkcpp/exceptions.hpp"

namespace vexo_cyusb {

namespace cy = cywrapper::cyusb;
using vexo_usbdev::DeviceType;
using vexo_usbdev::factory::LibraryGetters;

namespace {

constexpr unsigned kStatusTimeoutMs = 10000;
// How long a controller that re-enumerates after the download may take to come back.
constexpr unsigned kReappearTimeoutMs = 10000;

// libusb reports errors as negative numbers; zero and positive results pass.
void ThrowOnLibUsbError(int result) {
    if (result < 0) throw std::runtime_error(libusb_strerror(static_cast<libusb_error>(result)));
}

// Where a device is plugged in: the bus and the chain of hub ports. This stays the same when a
// device re-enumerates, while its address changes, so ReopenAtSamePort recognises the device by
// it.
struct PortPath {
    std::uint8_t bus = 0;
    std::vector<std::uint8_t> ports;
    bool operator==(const PortPath&) const = default;
};

std::uint8_t AddressOf(const cy::Device& device) { return libusb_get_device_address(libusb_get_device(device.Handle())); }

PortPath PortPathOf(const cy::Device& device) {
    libusb_device* dev = libusb_get_device(device.Handle());
    PortPath path;
    path.bus = libusb_get_bus_number(dev);
    std::uint8_t ports[8];
    const int n = libusb_get_port_numbers(dev, ports, sizeof ports);
    // A zero or negative count leaves the list empty, so an error code is never used as a length.
    if (n > 0) path.ports.assign(ports, ports + n);
    return path;
}

}  // namespace

// --- connection ------------------------------------------------------------------------------

void DeviceConnection::Open() {
    auto context = getters_.GetCyContext();
    cy::Device device = OpenDeviceByLocator(context, setters_.GetDeviceLocator());
    // Path and address are read now because the device is moved into the registry below.
    // ReopenAtSamePort needs them after the old handle is gone.
    const PortPath path = PortPathOf(device);
    bus_ = path.bus;
    ports_ = path.ports;
    address_ = AddressOf(device);
    setters_.SetCyDevice(std::move(device));
    // Made from the stored device, since the local one has been moved from.
    setters_.SetCyEp0(cywrapper::ControlEndPoint0Of(getters_.GetCyDevice()));
    setters_.ClearCyBulkEp();
    setters_.ClearCyIntrEp();
}

// Transfers are cancelled first and the handle goes last. The interface has to be released before
// the configuration is dropped, because libusb refuses to change it while an interface is claimed.
// The results are ignored so that a device already unplugged still gets its handle released.
void DeviceConnection::Close() {
    setters_.ClearCyIntrEp();
    setters_.ClearCyBulkEp();
    setters_.ClearCyEp0();
    libusb_device_handle* handle = getters_.GetCyDevice().Handle();
    libusb_release_interface(handle, 0);
    libusb_set_configuration(handle, -1);
    setters_.ClearCyDevice();
}

// A recorded handle is not enough, since the device may have been unplugged: it must also answer a
// two-byte status request. A short answer, a missing control endpoint or a failed transfer all
// come back as false, not as an exception.
bool DeviceConnection::IsOpened() const {
    if (!getters_.HasCyDevice()) return false;
    try {
        std::lock_guard lock(getters_.GetEp0Mutex());
        unsigned char status[2] = {0, 0};
        using namespace cywrapper::setup_packet;
        const int n = cywrapper::ControlTransfer(getters_.GetCyEp0(), RequestType{0x82}, Request{0}, Value{0}, Index{0},
                                                 status, Length{2}, kStatusTimeoutMs);
        return n == 2;
    } catch (const std::exception& e) {
        VEXO_LOG_DEBUG("Unable to read device status: {:s}", e.what());
        return false;
    }
}

// Has to come before the interface is claimed, as libusb detaches the kernel driver during the
// claim. The result is ignored because some platforms do not support this.
void DeviceConnection::SetAutoDetachKernelDriver() {
    libusb_set_auto_detach_kernel_driver(getters_.GetCyDevice().Handle(), 1);
}

void DeviceConnection::SetConfigurationAndClaimInterface(int configuration, int interface, int alternate_setting) {
    libusb_device_handle* handle = getters_.GetCyDevice().Handle();
    int current = 0;
    ThrowOnLibUsbError(libusb_get_configuration(handle, &current));
    // An active configuration is dropped first, so the wanted one is entered from the unconfigured
    // state even if it was already selected. Zero means the device is unconfigured already.
    if (current != 0 && current != -1) ThrowOnLibUsbError(libusb_set_configuration(handle, -1));
    ThrowOnLibUsbError(libusb_set_configuration(handle, configuration));
    ThrowOnLibUsbError(libusb_claim_interface(handle, interface));
    ThrowOnLibUsbError(libusb_set_interface_alt_setting(handle, interface, alternate_setting));
    // Read back to make sure that the device really took the configuration.
    ThrowOnLibUsbError(libusb_get_configuration(handle, &current));
    if (current != configuration) throw std::runtime_error("Failed to set configuration for a device");
}

void DeviceConnection::CreateBulkEndpoints() {
    // A device without one of them still opens; the first use of the missing one fails.
    try {
        // Bit 7 of the address gives the direction, so 0x81 is the input and 0x01 the output of
        // endpoint number 1. Each has its own try block, so a missing input does not keep the
        // output from being added.
        setters_.AddCyBulkEp(cywrapper::BulkInEndPointOf(getters_.GetCyDevice(), 0x81), 0x81);
    } catch (const std::exception&) {
    }
    try {
        setters_.AddCyBulkEp(cywrapper::BulkOutEndPointOf(getters_.GetCyDevice(), 0x01), 0x01);
    } catch (const std::exception&) {
    }
}

void DeviceConnection::CreateInterruptEndpoints() {
    try {
        setters_.AddCyIntrEp(cywrapper::InterruptInEndPointOf(getters_.GetCyDevice(), 0x82), 0x82);
    } catch (const std::exception&) {
    }
}

void DeviceConnection::ReopenAtSamePort(unsigned timeout_ms) {
    const PortPath wanted{bus_, ports_};
    setters_.ClearCyEp0();
    setters_.ClearCyDevice();
    auto context = getters_.GetCyContext();
    // A steady clock keeps the wait right when the system time is changed. The deadline is tested
    // after a scan, so even a timeout of 0 looks once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    cy::Device found;
    for (;;) {
        // The port tells the device; the address tells the new one from the old one that may
        // not have left the bus yet (the host gives a device that comes back a new address).
        cywrapper::Enumerate(context, [&](cy::Device& device) {
            if (!found.HasHandle() && PortPathOf(device) == wanted && AddressOf(device) != address_)
                found = std::move(device);
        });
        if (found.HasHandle() || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // No device is recorded at this point, so a later DevClose has no connection to close.
    if (!found.HasHandle()) throw std::runtime_error("Device did not come back after the firmware download");
    VEXO_LOG_INFO("Found the device again after the firmware download: \"{:s}\"", cywrapper::InstancePath(found));
    // The new address replaces the old one, so that another reopen would rule out this appearance
    // of the device. Bus and ports are unchanged by definition of the match.
    address_ = AddressOf(found);
    setters_.SetCyDevice(std::move(found));
    setters_.SetCyEp0(cywrapper::ControlEndPoint0Of(getters_.GetCyDevice()));
}

// --- context -------------------------------------------------------------------------------

struct Context::BndkFamily {
    // The model receives references to these objects through the getters, so they have to outlive
    // it; StopModel drops the model first and the family after it.
    GenericRequests requests;
    BndkBulkStream stream;
};

struct Context::KolpFamily {
    KolpRequests requests;
    KolpBulkStream stream;
    MonitorInterruptPipe monitor;
};

Context::Context(ContextFactoryGetters getters, vexo_usbdev::DeviceModels models)
    : EndpointRegistry(getters.GetLocator()),
      connection_(*this, *this),
      descriptors_(*this),
      properties_(descriptors_),
      axi_(*this),
      i2c_(*this),
      spi_(*this),
      acquisition_callbacks_(getters.GetAcquisitionCallbackProvider()),
      monitor_callbacks_(getters.GetMonitorCallbackProvider()),
      models_(std::move(models)) {
    // Refused here, before a USB context is created, rather than in the middle of opening a
    // device.
    if (!models_.Identify || !models_.FindFactory) throw std::bad_function_call();
    SetCyContext(std::make_shared<cy::Context>());
}

// Covers a context destroyed without DevClose. Nothing may escape a destructor, so failures are
// only logged. After DevClose there is neither a model nor a recorded device left to handle.
Context::~Context() {
    try {
        StopModel();
        if (HasCyDevice()) connection_.Close();
    } catch (const std::exception& e) {
        VEXO_LOG_WARNING("Closing the device while destroying its context failed: {:s}", e.what());
    } catch (...) {
        VEXO_LOG_WARNING("Closing the device while destroying its context failed");
    }
}

vexo_sdkcpp::IServiceBase* Context::GetInterfaceImpl(const std::type_info& type) {
    // The model is asked first, so its implementation wins over the context's own for the same
    // interface. The types are compared exactly: a base or derived type of a listed interface is
    // not found. The returned pointers refer to parts of the context or the model and must not be
    // deleted by the caller.
    if (model_) {
        if (auto* found = model_->GetInterfaceImplementation(type)) return found;
    }
    if (type == typeid(vexo_sdkcpp::IConnectionManager))
        return static_cast<vexo_sdkcpp::IConnectionManager*>(this);
    if (type == typeid(vexo_sdkcpp::IUnitTraits)) return static_cast<vexo_sdkcpp::IUnitTraits*>(&properties_);
    if (type == typeid(vexo_sdkcpp::IUsbUnitTraits)) return static_cast<vexo_sdkcpp::IUsbUnitTraits*>(&properties_);
    if (type == typeid(vexo_sdkcpp::IAxiTransfer)) return static_cast<vexo_sdkcpp::IAxiTransfer*>(&axi_);
    if (type == typeid(vexo_sdkcpp::II2cTransfer)) return static_cast<vexo_sdkcpp::II2cTransfer*>(&i2c_);
    if (type == typeid(vexo_sdkcpp::ISpiTransfer)) return static_cast<vexo_sdkcpp::ISpiTransfer*>(&spi_);
    throw vexo_sdkcpp::exception::UnsupportedInterface(vexo_sdkcpp::kCannotQueryInterface);
}

cy::ControlEndPoint& Context::GetCyEp0() {
    if (!ep0_) throw std::runtime_error(fmt::format("Control endpoint {:#04x} not found", 0));
    return *ep0_;
}

void Context::SetCyEp0(cy::ControlEndPoint endpoint) {
    ep0_.reset();
    ep0_.emplace(std::move(endpoint));
}

void Context::ClearCyEp0() {
    // Only cancels; the endpoint object stays until SetCyEp0 replaces it or DevClose drops it.
    if (ep0_) ep0_->Abort();
}

cy::BulkEndPoint& Context::GetCyBulkEp(unsigned char address) {
    // Keeps a thread from picking up an endpoint for a new transfer once StopModel has begun to
    // cancel.
    if (closing_.load()) throw std::runtime_error("The device is being closed");
    return EndpointRegistry::GetCyBulkEp(address);
}

cy::InterruptEndPoint& Context::GetCyIntrEp(unsigned char address) {
    // A refusal of its own kind: a model's monitor thread that reaches for the endpoint between
    // two reads while the device closes tells this from a failing read.
    if (closing_.load()) throw vexo_sdkcpp::exception::InvalidOperation("The device is being closed");
    return EndpointRegistry::GetCyIntrEp(address);
}

LibraryGetters Context::FamilyStep(DeviceType type, LibraryGetters getters) {
    if (vexo_usbdev::IsKolpFamily(type)) {
        // Held through a shared pointer so that it can be stored in family_ whatever the family
        // is. The getters look it up at each call and name the family's exact type; a mismatch
        // would throw bad_any_cast.
        family_ = std::shared_ptr<KolpFamily>(
            new KolpFamily{KolpRequests(*this), KolpBulkStream(*this, *this), MonitorInterruptPipe(*this)});
        getters.GetGenericItems = [this]() -> vexo_usbdev::IGenericItems& {
            return std::any_cast<std::shared_ptr<KolpFamily>&>(family_)->requests;
        };
        getters.GetKolpItems = [this]() -> vexo_usbdev::IKolpItems& {
            return std::any_cast<std::shared_ptr<KolpFamily>&>(family_)->requests;
        };
        getters.GetKolpDataStream = [this]() -> vexo_usbdev::IKolpDataStream& {
            return std::any_cast<std::shared_ptr<KolpFamily>&>(family_)->stream;
        };
        getters.GetMonitorPipe = [this]() -> vexo_usbdev::IMonitorPipe& {
            return std::any_cast<std::shared_ptr<KolpFamily>&>(family_)->monitor;
        };
    } else {
        family_ = std::make_shared<BndkFamily>(BndkFamily{GenericRequests(*this), BndkBulkStream(*this, *this)});
        getters.GetGenericItems = [this]() -> vexo_usbdev::IGenericItems& {
            return std::any_cast<std::shared_ptr<BndkFamily>&>(family_)->requests;
        };
        getters.GetBndkDataStream = [this]() -> vexo_usbdev::IBndkDataStream& {
            return std::any_cast<std::shared_ptr<BndkFamily>&>(family_)->stream;
        };
    }
    return getters;
}

void Context::DevOpen() {
    connection_.Open();

    using Entry = std::function<std::unique_ptr<vexo_usbdev::IDeviceBase>(LibraryGetters)>;
    std::unordered_map<DeviceType, Entry> factories;
    for (DeviceType type : {DeviceType::brindak_v2_x, DeviceType::brindak_v3_0, DeviceType::brindak_v3_1,
                            DeviceType::brindak_v3_2, DeviceType::brindak_v3_3, DeviceType::kolp_v2_0_1,
                            DeviceType::kolp_v2_1_0, DeviceType::kolp_v2_1_1}) {
        if (auto create = models_.FindFactory(type)) {
            // The family's objects are made only when an entry is called, so of all the types
            // listed just the identified one gets them.
            factories.emplace(type, [this, type, create = std::move(create)](LibraryGetters getters) {
                return create(FamilyStep(type, std::move(getters)));
            });
        }
    }

    // Both objects are locals that the locator refers to, so the locator must not be used after
    // this function returns.
    BootloaderRequests boot_loader(*this);
    FirmwareImageProvider images;
    vexo_usbdev::Inspector::Locator locator{
        [this]() -> vexo_usbdev::IDeviceInfo& { return descriptors_; },
        [&boot_loader]() -> vexo_usbdev::IFirmwareInfo& { return boot_loader; },
        [&boot_loader]() -> vexo_usbdev::IBootlOps& { return boot_loader; },
        [&images]() -> vexo_usbdev::IFirmwareImageProvider& { return images; },
        [this] { connection_.ReopenAtSamePort(kReappearTimeoutMs); },
    };
    // May swap the recorded device through the reopen callback. Configuration and endpoints
    // therefore come afterwards; set up earlier, they would belong to a handle that is gone.
    const DeviceType type = models_.Identify(locator, delays_);

    {
        // Keeps control transfers of other threads out while the configuration changes.
        std::lock_guard lock(GetEp0Mutex());
        connection_.SetAutoDetachKernelDriver();
        connection_.SetConfigurationAndClaimInterface(1, 0, 0);
    }
    {
        std::lock_guard lock(GetEp0Mutex());
        connection_.CreateBulkEndpoints();
        connection_.CreateInterruptEndpoints();
    }

    LibraryGetters getters;
    getters.GetAcquisitionCallbackProvider = [this]() -> vexo_sdkcpp::IAcquisitionCallbackProvider& {
        return acquisition_callbacks_;
    };
    getters.GetMonitorCallbackProvider = [this]() -> vexo_sdkcpp::IMonitorCallbackProvider& {
        return monitor_callbacks_;
    };
    getters.GetAxi = [this]() -> peripherals::axi_interface::IAxi& { return axi_; };
    getters.GetI2cTransfer = [this]() -> peripherals::i2c_interface::ITransfer& { return i2c_; };
    getters.GetSpiTransfer = [this]() -> peripherals::spi_interface::ITransfer& { return spi_; };

    auto entry = factories.find(type);
    if (entry == factories.end()) throw std::runtime_error("Factory method not known for device");
    auto model = entry->second(std::move(getters));
    model_.reset();
    model_ = std::move(model);
    // Runs with the model already in place, so if it throws, StopModel still finds the model and
    // can stop what it had started.
    model_->Initialise();
}

void Context::StopModel() {
    // Set before the first cancel: a thread that looks up an endpoint afterwards is refused, and
    // one that got it earlier is caught by the repeated cancelling below.
    closing_.store(true);
    // Cancel what is in flight so that the model's threads come back from their transfers.
    ClearCyBulkEp();
    ClearCyIntrEp();
    if (model_) {
        // A thread may be between looking its endpoint up and submitting when the first cancel
        // comes; keep cancelling until the model has stopped its threads.
        // Guards `done`, the canceller's stop request.
        std::mutex mutex;
        std::condition_variable stopped;
        bool done = false;
        std::thread canceller([&] {
            std::unique_lock lock(mutex);
            while (!stopped.wait_for(lock, std::chrono::milliseconds(20), [&] { return done; })) {
                // Unlocked while cancelling, so that setting the flag never has to wait for a
                // cancel to finish.
                lock.unlock();
                ClearCyBulkEp();
                ClearCyIntrEp();
                lock.lock();
            }
        });
        // Blocks until the model's threads have ended, which is what the canceller makes possible.
        model_.reset();
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        stopped.notify_all();
        // Joined before the mutex, condition and flag go out of scope, since the thread uses them
        // by reference.
        canceller.join();
    }
    family_.reset();
}

void Context::DevClose() {
    // The order matters: threads stop first, then control transfers are cancelled, the device is
    // closed, and the USB context goes last because the device handle was opened in it.
    StopModel();
    ClearCyEp0();
    // A failed open may have recorded no device: there is nothing left to release then.
    if (HasCyDevice()) connection_.Close();
    ep0_.reset();
    ReleaseCyContext();
}

bool Context::IsDevOpened() const { return connection_.IsOpened(); }

}  // namespace vexo_cyusb

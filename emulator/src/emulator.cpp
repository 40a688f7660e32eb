// The facade of the emulator: one umockdev testbed, its buses and hubs, and the devices
// attached to it, each with its controller, URB engine and ioctl server.
#include "vexo_emu/emulator.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <umockdev.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "boards/board_factory.hpp"
#include "boards/detector_services.hpp"
#include "boards/monitor_ticker.hpp"
#include "controller/fx3_controller.hpp"
#include "usbdevfs/descriptors.hpp"
#include "usbdevfs/ioctl_server.hpp"
#include "usbdevfs/testbed.hpp"
#include "usbdevfs/urb_engine.hpp"
#include "vexo_log/log.hpp"

namespace vexo_emu {

using usbdevfs::Attributes;

namespace {

// Full transfers whose bytes count up across the stream.
InSource CountingStream() {
    // The counter lives in the lambda, so it carries over from one buffer to the next and wraps at
    // 256: a first buffer of 300 bytes ends with 43 and the next one starts with 44. Each call of
    // CountingStream makes a separate counter, so two endpoints don't share a sequence.
    return [next = std::uint8_t{0}](std::span<std::uint8_t> buffer) mutable -> std::optional<std::size_t> {
        for (std::uint8_t& b : buffer) b = next++;
        return buffer.size();
    };
}

// Adds a device to sysfs as the kernel shows it: the attributes derived from its descriptors
// (those the caller gives win), the control endpoint's entry, and its interfaces (named after
// `interface_stem`) with their endpoint entries, driver-less. Returns the device's sysfs path;
// the interfaces' paths are appended to `interfaces`.
std::string AddUsbDeviceTree(usbdevfs::Testbed& testbed, const std::string& name, const std::string& interface_stem,
                             const std::string& parent, Attributes attributes, const Attributes& properties,
                             const std::vector<std::uint8_t>& blob, unsigned speed, unsigned ports,
                             std::vector<std::string>& interfaces) {
    const usbdevfs::SysfsView view = usbdevfs::SysfsViewOf(blob, speed, ports);
    for (const auto& [key, value] : view.attributes) {
        // The init-capture gives the lambda a variable of its own, because C++17 lambdas cannot
        // capture a structured binding directly. The search also covers the keys appended in
        // earlier rounds, so no key is added twice.
        const auto given = [&key = key](const auto& a) { return a.first == key; };
        if (std::none_of(attributes.begin(), attributes.end(), given)) attributes.emplace_back(key, value);
    }
    // The device goes in before its endpoint and interface entries because the path returned here
    // is their parent.
    const std::string sysfs = testbed.AddUsbDevice(name, parent, attributes, properties, blob);
    testbed.AddAttributeDirectory(sysfs + "/" + view.control.name, view.control.attributes);
    for (const usbdevfs::SysfsInterface& itf : view.interfaces) {
        // An interface is added like a device, but with an empty descriptor blob: only the device
        // itself carries one.
        const std::string path = testbed.AddUsbDevice(interface_stem + itf.suffix, sysfs, itf.attributes, itf.properties, {});
        for (const usbdevfs::SysfsEndpoint& ep : itf.endpoints)
            testbed.AddAttributeDirectory(path + "/" + ep.name, ep.attributes);
        interfaces.push_back(path);
    }
    return sysfs;
}

// Used twice for each root hub, for its descriptors and for its sysfs view, so that both tell the
// same number of ports.
constexpr unsigned kRootHubPorts = 15;
constexpr unsigned kHubPorts = 7;

// The node of a hub, which tools open to read its descriptors and port states.
struct HubNode {
    usbdevfs::Hub hub;
    std::string sysfs;  // set once it is in sysfs
    std::unique_ptr<usbdevfs::UrbEngine> engine;
    std::unique_ptr<usbdevfs::IoctlServer> server;

    // The hooks capture `this` and the server is given the engine and the descriptors held here,
    // so a HubNode must stay where it was built. The bus keeps it behind a unique_ptr for that
    // reason.
    HubNode(usbdevfs::Testbed& testbed, usbdevfs::Hub described, std::uint8_t bus, std::uint8_t address,
            bool allow_direct)
        : hub(std::move(described)) {
        // A hub answers control requests from its description alone and ignores their OUT data.
        // The second hook returns false for bulk OUT data on every endpoint.
        engine = std::make_unique<usbdevfs::UrbEngine>(
            fmt::format("emu-urb-{}-{}", bus, address),
            usbdevfs::UrbEngine::Hooks{
                [this](const SetupPacket& setup, std::span<const std::uint8_t>) { return hub.Answer(setup); },
                [](std::uint8_t, std::span<const std::uint8_t>) { return false; },
                [this](std::shared_ptr<usbdevfs::Urb> urb) {
                    // The engine has to exist before the server, which takes it by reference, so
                    // this hook can be reached while `server` is still null.
                    if (server) server->OnCompleted(std::move(urb));
                }});
        usbdevfs::IoctlServer::Config config;
        config.devnode = fmt::format("/dev/bus/usb/{:03d}/{:03d}", bus, address);
        config.speed = hub.speed;
        config.address = address;
        config.allow_direct_memory = allow_direct;
        // Choosing a configuration changes nothing for a hub, whereas DeviceImpl writes the new
        // value to sysfs.
        config.on_set_configuration = [](int) {};
        server = std::make_unique<usbdevfs::IoctlServer>(testbed, hub.descriptors, *engine, std::move(config));
    }
    // The order is spelled out because members are destroyed in reverse order of declaration,
    // which would take the server first while the engine could still hand it a completed URB.
    ~HubNode() {
        engine->Unplug();
        engine.reset();
        server.reset();
    }
    // Before the testbed goes.
    void Detach() {
        // The destructor calls Unplug on the engine again, so a second call has to be harmless.
        engine->Unplug();
        server->Detach();
    }
};

}  // namespace

// One attached device. Transfers go from the ioctl server to the URB engine, which asks the
// controller to handle control and bulk OUT data and passes completed URBs back to the server. The
// object outlives its unplugging: EmulatorImpl keeps it until the emulator goes, so calls on an
// unplugged Device still find it.
class DeviceImpl {
public:
    // What the device asks of its emulator: to come back as a new device after a download, and
    // to free its port once unplugged.
    struct Owner {
        std::function<void(DeviceImpl&)> reenumerate;
        std::function<void()> release_port;
    };

    // The parts are built in order of need: descriptors and services, then controller, engine,
    // server and at last the sysfs entries. Several hooks reach a part through its member pointer
    // when they run, not when they are made, which lets parts built earlier refer to later ones.
    DeviceImpl(usbdevfs::Testbed& testbed, DeviceProfile profile, std::string serial, std::uint8_t bus,
               std::uint8_t address, std::string port_path, std::string parent, bool allow_direct,
               Device& outer, Owner owner)
        : owner_(std::move(owner)),
          testbed_(testbed),
          profile_(std::move(profile)),
          serial_(std::move(serial)),
          bus_(bus),
          address_(address),
          devnode_(fmt::format("/dev/bus/usb/{:03d}/{:03d}", bus, address)),
          descriptors_(usbdevfs::BuildDescriptors(profile_, serial_)),
          services_(std::make_unique<boards::DetectorServices>(profile_, outer)) {
        // The endpoint operations use engine_, which is still null here. They may run only after
        // the engine has been created below.
        controller_ = std::make_unique<controller::Fx3Controller>(
            profile_, descriptors_, outer,
            controller::Fx3Controller::EndpointOps{
                [this](std::uint8_t ep) { return engine_->IsHalted(ep); },
                [this](std::uint8_t ep) { engine_->Halt(ep); },
                [this](std::uint8_t ep) { engine_->ClearHalt(ep); }});
        controller_->SetBoard(boards::MakeDefaultBoard(profile_.device_type, services_->Items(), services_->Packets(),
                                                       services_->TriggerInput(), services_->PixelMatrix()));
        controller_->SetServices(services_.get());
        // Without this profile flag no hook is installed, and the device stays on the bus under
        // its address after a download.
        if (profile_.reenumerate_after_download)
            controller_->SetReenumerateHook([this] { owner_.reenumerate(*this); });
        engine_ = std::make_unique<usbdevfs::UrbEngine>(
            fmt::format("emu-urb-{}-{}", bus, address),
            usbdevfs::UrbEngine::Hooks{
                [this](const SetupPacket& setup, std::span<const std::uint8_t> out) {
                    return controller_->HandleControl(setup, out);
                },
                [this](std::uint8_t ep, std::span<const std::uint8_t> data) {
                    return controller_->HandleBulkOut(ep, data);
                },
                [this](std::shared_ptr<usbdevfs::Urb> urb) {
                    // server_ is null until it is built below, and stays null for a profile that
                    // is not openable.
                    if (server_) server_->OnCompleted(std::move(urb));
                }});

        // The kernel numbers USB device nodes with major 189 and 128 minors per bus. Bus 2,
        // address 3 gives 1 * 128 + 2 = 130. Unplug computes the same number to find the
        // /sys/dev/char link, so the two formulas must agree.
        const unsigned minor = (bus - 1u) * 128u + (address - 1u);
        // These entries take precedence over those derived from the descriptors. The devpath is
        // the port path without its bus: "2-1.4" becomes "1.4".
        Attributes attributes = {
            {"dev", fmt::format("189:{}", minor)},
            {"busnum", std::to_string(bus)},
            {"devnum", std::to_string(address)},
            {"devpath", port_path.substr(port_path.find('-') + 1)},
            {"speed", std::to_string(profile_.speed)},
            {"bConfigurationValue", "1"},
            {"bNumConfigurations", "1"},
            {"idVendor", fmt::format("{:04x}", profile_.vendor_id)},
            {"idProduct", fmt::format("{:04x}", profile_.product_id)},
            {"bcdDevice", fmt::format("{:04x}", profile_.board_revision.value_or(BoardRevisionOf(profile_.device_type)))},
            {"manufacturer", descriptors_.strings[usbdevfs::kManufacturerIndex]},
            {"product", descriptors_.strings[usbdevfs::kProductIndex]},
        };
        // An empty serial adds no entry here. That happens only when the profile sets an empty
        // string, since an unset serial is replaced by a generated one in EmulatorImpl::Attach.
        if (!serial_.empty()) attributes.push_back({"serial", serial_});
        const Attributes properties = {
            {"DEVNAME", devnode_},
            {"DEVTYPE", "usb_device"},
            {"DRIVER", "usb"},
            {"BUSNUM", fmt::format("{:03d}", bus)},
            {"DEVNUM", fmt::format("{:03d}", address)},
            {"MAJOR", "189"},
            {"MINOR", std::to_string(minor)},
            {"PRODUCT", fmt::format("{:x}/{:x}/{:x}", profile_.vendor_id, profile_.product_id,
                                    profile_.board_revision.value_or(BoardRevisionOf(profile_.device_type)))},
        };
        if (profile_.openable) {
            usbdevfs::IoctlServer::Config config;
            config.devnode = devnode_;
            config.speed = profile_.speed;
            config.address = address;
            config.allow_direct_memory = allow_direct;
            // Configuration 0 means unconfigured, for which the kernel shows an empty
            // bConfigurationValue. sysfs_path_ is read when the hook runs, as it is not yet set at
            // this point.
            config.on_set_configuration = [this](int configuration) {
                testbed_.SetAttribute(sysfs_path_, "bConfigurationValue",
                                      configuration == 0 ? std::string() : std::to_string(configuration));
            };
            // The node is made before the sysfs entry and the uevent, so whoever learns of the
            // device from either finds the node in place.
            server_ = std::make_unique<usbdevfs::IoctlServer>(testbed_, descriptors_, *engine_, std::move(config));
        } else {
            // A directory where the node should be: opening it for reading and writing fails.
            std::filesystem::create_directories(testbed_.HostPath(devnode_));
        }
        // The port path names both the device and, with a suffix, its interfaces. The port count
        // is 0 because this is not a hub.
        sysfs_path_ = AddUsbDeviceTree(testbed_, port_path, port_path, parent, attributes, properties,
                                       descriptors_.SysfsBlob(), profile_.speed, 0, interfaces_);
        // Sent only after the interfaces and endpoints are in sysfs, so a listener that reacts to
        // the event can read the whole tree.
        testbed_.Uevent(sysfs_path_, "add");
        for (const EndpointProfile& ep : descriptors_.endpoints)
            engine_->SetPacketSize(ep.address, usbdevfs::PacketSize(ep));
        // Each streaming endpoint gets its own counter, so the byte sequence of one does not
        // depend on reads from another.
        for (std::uint8_t endpoint : profile_.streams) engine_->SetInSource(endpoint, CountingStream());
        // A period of zero or less means no ticker, and ticker_ stays null. The ticker works
        // through two hooks: one sets the source of endpoint 0x82, the other kicks the engine.
        if (profile_.monitor_period.count() > 0)
            ticker_ = std::make_unique<boards::MonitorTicker>(
                [this](InSource source) { engine_->SetInSource(0x82, std::move(source)); }, [this] { engine_->Kick(); },
                services_->Items(), profile_.monitor_period, MonitorRecordsPerTransfer());
        controller_->StartApplicationIfRunning();
        VEXO_LOG_INFO("Emulated device of type {} s/n \"{}\" attached as {}", profile_.device_type, serial_, devnode_);
    }

    // Shutdown runs here even if Unplug has already run it, so its steps must bear repeating.
    // Nothing on this path may use testbed_, which EmulatorImpl destroys before its devices.
    ~DeviceImpl() {
        Shutdown();
        // No more completions reach the server once the engine's thread is gone.
        engine_.reset();
        server_.reset();
    }

    // As many whole monitor records as one packet of 0x82 holds: a record never straddles two
    // transfers.
    std::size_t MonitorRecordsPerTransfer() const {
        // A record takes 10 bytes. 64 is the packet size assumed when the device has no endpoint
        // 0x82, giving 6 records; a packet of 1024 bytes gives 102.
        std::size_t packet = 64;
        for (const EndpointProfile& ep : descriptors_.endpoints)
            if (ep.address == 0x82) packet = ep.bytes_per_interval != 0 ? ep.bytes_per_interval : ep.max_packet_size;
        // The lower bound of 1 matters to Device::PushMonitorRecords, which advances by this value
        // and would loop forever on 0.
        return std::max<std::size_t>(1, packet / 10);
    }

    // Works from the producers towards the engine: first the ticker, which feeds it, then the
    // services, then the server and the engine itself. It leaves sysfs and the node alone, which
    // is enough when the whole testbed is about to go; Unplug does the rest.
    void Shutdown() {
        if (ticker_) ticker_->Stop();
        services_->Shutdown();
        if (server_) server_->Unplug();
        engine_->Unplug();
    }

    // The lock is held to the end, so a second caller waits and returns only once the device is
    // gone. The last step takes EmulatorImpl::mu_ through release_port, so Unplug must not be
    // called with that mutex held.
    void Unplug() {
        std::lock_guard lock(unplug_mu_);
        if (unplugged_) return;
        unplugged_ = true;
        Shutdown();
        // The event goes out while the sysfs entries still exist. The interfaces are then removed
        // before the device that is their parent.
        testbed_.Uevent(sysfs_path_, "remove");
        for (const std::string& itf : interfaces_) testbed_.Remove(itf);
        testbed_.Remove(sysfs_path_);
        // The node's ioctl handler and its /sys/dev/char link go too (the testbed keeps both): a
        // later device may be given the same address.
        std::error_code ignored;
        // Only an openable device has a server to detach. The others have a plain directory at the
        // node's path, which must go so that a later device with this address can have its node
        // there.
        if (server_)
            server_->Detach();
        else
            std::filesystem::remove(testbed_.HostPath(devnode_), ignored);  // the stand-in directory
        // The error code makes these removals non-throwing: an entry that is already gone does not
        // stop the rest of the clean-up.
        std::filesystem::remove(
            testbed_.HostPath(fmt::format("/sys/dev/char/189:{}", (bus_ - 1u) * 128u + (address_ - 1u))), ignored);
        // Takes the last path component as the name, so a path ending in "/2-1" gives "2-1". A
        // later device on the same port uses the same names.
        for (const std::string& entry : interfaces_)
            std::filesystem::remove(testbed_.HostPath("/sys/bus/usb/devices/" + entry.substr(entry.rfind('/') + 1)),
                                    ignored);
        std::filesystem::remove(
            testbed_.HostPath("/sys/bus/usb/devices/" + sysfs_path_.substr(sysfs_path_.rfind('/') + 1)), ignored);
        // This comes after all removals because the port and address may be given out again at
        // once. Freed any earlier, a new device could create entries under these names and lose
        // them to the clean-up above.
        owner_.release_port();
        VEXO_LOG_INFO("Emulated device {} unplugged", devnode_);
    }

    const Owner owner_;
    // Owned by EmulatorImpl and destroyed before this object, so it may be used up to Unplug but
    // not in the destructor.
    usbdevfs::Testbed& testbed_;
    // As placed by Attach, with the bus and ports really taken, which is what lets a successor
    // return to the same port.
    const DeviceProfile profile_;
    const std::string serial_;
    const std::uint8_t bus_;
    const std::uint8_t address_;
    const std::string devnode_;
    // Empty until the constructor has added the device to sysfs.
    std::string sysfs_path_;
    std::vector<std::string> interfaces_;  // sysfs paths of its interfaces
    // Built from profile_ and serial_, so it must stay declared after them: members are
    // initialised in order of declaration.
    const usbdevfs::DescriptorSet descriptors_;
    std::unique_ptr<boards::DetectorServices> services_;  // used by the controller and engine below
    std::unique_ptr<controller::Fx3Controller> controller_;
    std::unique_ptr<usbdevfs::UrbEngine> engine_;
    // Null when the profile is not openable, so every use checks it.
    std::unique_ptr<usbdevfs::IoctlServer> server_;
    std::unique_ptr<boards::MonitorTicker> ticker_;  // periodic monitor records, when the profile asks
    std::mutex unplug_mu_;  // guards unplugged_
    bool unplugged_ = false;
};

namespace {
// Process-wide. Set by the EmulatorImpl constructor and cleared as the last act of its destructor,
// so a new emulator can start only when the old one is fully gone.
std::atomic<bool> g_emulator_exists{false};
}

// Owns the testbed, the buses and the devices. One mutex guards the bus and device tables, and it
// is released before anything that unplugs a device or joins a helper, because both paths take it
// again.
class EmulatorImpl {
public:
    explicit EmulatorImpl(EmulatorOptions options) : options_(options) {
        // The exchange tests and sets the flag in one step, so of two threads constructing at once
        // exactly one gets through.
        if (g_emulator_exists.exchange(true))
            throw std::runtime_error("Only one detector emulator may exist at a time");
        try {
            testbed_ = std::make_unique<usbdevfs::Testbed>();
        } catch (...) {
            // The destructor does not run for an object whose constructor throws, so the flag has
            // to be given back here.
            g_emulator_exists = false;
            throw;
        }
    }

    ~EmulatorImpl() {
        std::vector<std::thread> helpers;
        {
            // The helpers are moved out under the lock but joined without it, since a helper needs
            // mu_ to release a port, to wait and to attach. With closing_ set, Reenumerate adds no
            // more of them.
            std::lock_guard lock(mu_);
            closing_ = true;
            helpers.swap(helpers_);
        }
        closing_cv_.notify_all();
        // A helper still waiting to re-attach wakes and gives up. One already past its wait
        // finishes Attach, and its device is then in devices_ for the loop below.
        for (std::thread& helper : helpers) helper.join();
        // Devices and hubs are stopped and detached while the testbed still exists, but destroyed
        // only after it.
        for (auto& device : devices_) {
            device->impl_->Shutdown();
            if (device->impl_->server_) device->impl_->server_->Detach();
        }
        for (auto& [number, bus] : buses_) {
            bus.node->Detach();
            for (auto& [path, hub] : bus.hubs) hub->Detach();
        }
        // The testbed's worker thread serves the ioctls; it goes before the devices it calls.
        testbed_.reset();
        buses_.clear();
        devices_.clear();
        g_emulator_exists = false;
    }

    struct Bus {
        std::string root;
        // Fixed when the bus is created by its first device. Attach refuses later devices of the
        // other kind.
        bool super_speed = false;  // the root hub's kind: a USB 3 or a USB 2 root hub
        std::uint8_t next_port = 1;
        // Address 1 belongs to the root hub, so the search starts at 2.
        std::uint8_t next_address = 2;
        std::set<std::uint8_t> addresses;  // in use by devices and hubs
        // Nodes stay here until the emulator goes, even when nothing is plugged in behind them;
        // their addresses stay taken as well.
        std::map<std::string, std::unique_ptr<HubNode>> hubs;  // by port path
        std::set<std::string> devices;            // port paths in use
        std::unique_ptr<HubNode> node;  // the root hub's
    };

    // As a host controller does: the addresses 2 to 127 in turn, passing over those in use, so
    // that a long session of attaches and unplugs never runs out and an address comes back
    // only after all others.
    static std::uint8_t TakeAddress(Bus& bus) {
        // 126 tries cover each address from 2 to 127 once. The insertion both tests and reserves:
        // with next_address at 127 and that address free, 127 is returned and the next search
        // starts at 2.
        for (int tried = 0; tried < 126; ++tried) {
            const std::uint8_t address = bus.next_address;
            bus.next_address = bus.next_address >= 127 ? 2 : bus.next_address + 1;
            if (bus.addresses.insert(address).second) return address;
        }
        throw std::runtime_error("Every USB address of the bus is in use");
    }

    // Finds the bus or creates it with its root hub. Call it with mu_ held. The speed counts only
    // on creation. The reference stays valid as further buses are added, because std::map does not
    // move its elements.
    Bus& BusOf(std::uint8_t number, unsigned speed) {
        auto [it, added] = buses_.try_emplace(number);
        if (added) {
            it->second.super_speed = speed >= 5000;
            const std::string name = fmt::format("usb{}", number);
            usbdevfs::Hub hub = usbdevfs::MakeRootHub(speed, kRootHubPorts);
            // Taken before the move below, which hands the hub's descriptors over to the node.
            const std::vector<std::uint8_t> blob = hub.descriptors.SysfsBlob();
            // The node first: a tool that finds the hub in sysfs may open it at once.
            it->second.node = std::make_unique<HubNode>(*testbed_, std::move(hub), number, 1,
                                                        options_.same_process_fast_path);
            std::vector<std::string> interfaces;
            // The root hub has no parent and its interface has a different stem: for bus 2 the
            // device is "usb2", while the interface name starts with "2-0".
            it->second.root = AddUsbDeviceTree(
                *testbed_, name, fmt::format("{}-0", number), "",
                {{"busnum", std::to_string(number)}, {"devnum", "1"}, {"speed", std::to_string(speed)},
                 {"bConfigurationValue", "1"}, {"devpath", "0"},
                 {"serial", it->second.node->hub.descriptors.strings[1]},
                 {"product", it->second.node->hub.descriptors.strings[2]},
                 {"manufacturer", it->second.node->hub.descriptors.strings[3]}},
                {{"DEVNAME", fmt::format("/dev/bus/usb/{:03d}/001", number)}, {"DEVTYPE", "usb_device"},
                 {"MAJOR", "189"}, {"MINOR", std::to_string((number - 1u) * 128u)}},
                blob, speed, kRootHubPorts, interfaces);
        }
        return it->second;
    }

    // Places the device in four steps: choose the bus, choose the port, create the hubs on the way
    // to it that don't exist yet, and build the device. Everything runs under mu_, so two
    // attachments cannot pick the same port or address. The returned reference is good until the
    // emulator is destroyed, even after an unplug.
    Device& Attach(const DeviceProfile& profile) {
        std::lock_guard lock(mu_);
        FamilyOf(profile.device_type);  // rejects unknown types before anything is created
        // As behind an xHCI controller: SuperSpeed devices on its USB 3 root hub (bus 2), high-
        // and full-speed ones on its USB 2 root hub (bus 1).
        const bool super_speed = profile.speed >= 5000;
        // A bus named in the profile is used as it is; 0 leaves the choice to the speed.
        const std::uint8_t bus_number = profile.bus != 0 ? profile.bus : super_speed ? 2 : 1;
        if (auto existing = buses_.find(bus_number); existing != buses_.end() && existing->second.super_speed != super_speed)
            throw std::invalid_argument(fmt::format("A {} Mbit/s device cannot hang off the {} root hub of bus {}",
                                                    profile.speed, existing->second.super_speed ? "USB 3" : "USB 2",
                                                    bus_number));
        // Anything slower than SuperSpeed gets a 480 Mbit/s root hub, so a 12 Mbit/s device does
        // not make a 12 Mbit/s bus.
        Bus& bus = BusOf(bus_number, super_speed ? profile.speed : 480);
        std::vector<std::uint8_t> ports = profile.ports;
        if (ports.empty()) {
            // Port numbers in turn from 1, passing over those in use (never 0).
            while (bus.next_port == 0 || bus.devices.count(std::to_string(bus.next_port)) != 0) ++bus.next_port;
            ports = {bus.next_port++};
        }
        std::string parent = bus.root;
        std::string path = std::to_string(ports[0]);
        // Every port but the last leads to a hub. For ports 1, 4, 2 the loop finds or creates hubs
        // at "1" and "1.4" and ends with the path "1.4.2" for the device. With a single port it
        // does not run, and the parent is the root hub.
        for (std::size_t i = 1; i < ports.size(); ++i) {
            auto hub = bus.hubs.find(path);
            if (hub == bus.hubs.end()) {
                if (bus.devices.count(path) != 0)
                    throw std::invalid_argument("Port " + path + " already holds a device");
                // A new hub takes its address before the device does: on a fresh bus the hub gets
                // 2 and the device behind it 3.
                const std::uint8_t hub_address = TakeAddress(bus);
                std::vector<std::string> interfaces;
                const std::string hub_name = fmt::format("{}-{}", bus_number, path);
                // The hub takes the speed of the device that first needs it. Later devices on the
                // same path reuse the hub as it is.
                auto node = std::make_unique<HubNode>(*testbed_, usbdevfs::MakeExternalHub(profile.speed, kHubPorts),
                                                      bus_number, hub_address, options_.same_process_fast_path);
                node->sysfs = AddUsbDeviceTree(
                    *testbed_, hub_name, hub_name, parent,
                    {{"busnum", std::to_string(bus_number)}, {"devnum", std::to_string(hub_address)},
                     {"speed", std::to_string(profile.speed)}, {"bConfigurationValue", "1"}, {"devpath", path}},
                    {{"DEVNAME", fmt::format("/dev/bus/usb/{:03d}/{:03d}", bus_number, hub_address)},
                     {"DEVTYPE", "usb_device"}, {"MAJOR", "189"},
                     {"MINOR", std::to_string((bus_number - 1u) * 128u + (hub_address - 1u))}},
                    node->hub.descriptors.SysfsBlob(), profile.speed, kHubPorts, interfaces);
                hub = bus.hubs.emplace(path, std::move(node)).first;
            }
            parent = hub->second->sysfs;
            path += "." + std::to_string(ports[i]);
        }
        // The port may be held by a device or by a hub created for an earlier, longer path, so
        // both tables are checked.
        if (bus.devices.count(path) != 0 || bus.hubs.count(path) != 0)
            throw std::invalid_argument("Port " + path + " already holds a device");
        bus.devices.insert(path);

        // The argument of value_or is evaluated in any case, so the counter also advances for
        // devices that bring their own serial: if the first device has one and the second has
        // none, the second becomes EMU0002.
        const std::string serial = profile.serial.value_or(fmt::format("EMU{:04d}", ++serial_counter_));
        DeviceProfile placed = profile;  // as attached: Device::Profile() tells the bus and port path taken
        placed.bus = bus_number;
        placed.ports = ports;
        const std::uint8_t address = TakeAddress(bus);
        // The release hook holds copies of the bus number, path and address, because it runs long
        // after this call has returned.
        DeviceImpl::Owner owner{[this](DeviceImpl& old) { Reenumerate(old); },
                                [this, bus_number, path, address] { ReleasePort(bus_number, path, address); }};
        // The Device is created empty first because DeviceImpl needs a reference to it. It lives
        // on the heap, so that reference stays valid when devices_ grows.
        auto device = std::unique_ptr<Device>(new Device(nullptr));
        device->impl_ = std::make_unique<DeviceImpl>(*testbed_, placed, serial, bus_number, address,
                                                     fmt::format("{}-{}", bus_number, path), parent,
                                                     options_.same_process_fast_path, *device, std::move(owner));
        // Entries are not removed on unplug, so indices and references handed out earlier keep
        // their meaning.
        devices_.push_back(std::move(device));
        devices_cv_.notify_all();
        return *devices_.back();
    }

    // Takes mu_ itself, so the caller must not hold it. next_port and next_address are left alone:
    // a freed number comes round again only in its turn.
    void ReleasePort(std::uint8_t bus, const std::string& path, std::uint8_t address) {
        std::lock_guard lock(mu_);
        auto it = buses_.find(bus);
        if (it == buses_.end()) return;
        it->second.devices.erase(path);
        it->second.addresses.erase(address);
    }

    // Runs on the old device's URB engine thread, inside the jump request: the device leaves
    // the bus only after that request has completed, from a helper thread.
    void Reenumerate(DeviceImpl& old) {
        // The copied profile carries the bus and ports already taken, so the successor returns to
        // the same port. Its serial is fixed to the old one, as a new one might be generated
        // otherwise. With both flags cleared it comes up past the boot loader and does not install
        // this hook again.
        DeviceProfile successor = old.profile_;
        successor.serial = old.serial_;
        successor.boot_loader = false;
        successor.reenumerate_after_download = false;
        std::lock_guard lock(mu_);
        // Checked under the same lock that guards helpers_: either the destructor sees the new
        // thread and joins it, or no thread is started.
        if (closing_) return;
        // `old` may be held by reference because devices_ keeps it until the helpers have been
        // joined. The successor is copied, as this function returns long before the thread uses
        // it.
        helpers_.emplace_back([this, &old, successor] {
            // A controller needs a moment to leave the bus after starting its application.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // Called without mu_, which Unplug needs to release the port.
            old.Unplug();
            {
                // The wait lets go of mu_ while it sleeps. It returns true only if destruction has
                // begun, and then the device stays away. The inner scope ends the lock before
                // Attach takes it.
                std::unique_lock wait(mu_);
                if (closing_cv_.wait_for(wait, successor.reattach_delay, [this] { return closing_; })) return;
            }
            // Attach throws if, say, another device took the port during the delay. An exception
            // leaving a thread's function would end the process, so it is logged instead.
            try {
                Attach(successor);
            } catch (const std::exception& e) {
                VEXO_LOG_ERROR("Emulated device could not come back after its download: {}", e.what());
            }
        });
    }

    EmulatorOptions options_;
    std::unique_ptr<usbdevfs::Testbed> testbed_;
    mutable std::mutex mu_;  // guards the members below
    std::map<std::uint8_t, Bus> buses_;
    std::vector<std::unique_ptr<Device>> devices_;
    mutable std::condition_variable devices_cv_;  // a device was attached
    std::condition_variable closing_cv_;          // destruction began: re-attachments are dropped
    std::vector<std::thread> helpers_;            // re-enumerations; joined at destruction
    bool closing_ = false;                        // no new helper once destruction began
    int serial_counter_ = 0;
};

// --- Device ---

Device::Device(std::unique_ptr<DeviceImpl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete DeviceImpl, which only this
// source has.
Device::~Device() = default;

// These values are fixed at attachment and remain readable after an unplug, when the address may
// already belong to another device.
const DeviceProfile& Device::Profile() const { return impl_->profile_; }
std::string Device::Serial() const { return impl_->serial_; }
std::uint8_t Device::BusNumber() const { return impl_->bus_; }
std::uint8_t Device::Address() const { return impl_->address_; }
std::string Device::DevNode() const { return impl_->devnode_; }
std::string Device::SysfsPath() const { return impl_->sysfs_path_; }

ControllerState Device::State() const { return impl_->controller_->State(); }
bool Device::WaitForState(ControllerState state, std::chrono::milliseconds timeout) const {
    return impl_->controller_->WaitForState(state, timeout);
}
void Device::RefuseSubmission(std::uint8_t endpoint, int after, int error) {
    impl_->engine_->RefuseSubmission(endpoint, after, error);
}
std::string Device::LastBootError() const { return impl_->controller_->LastBootError(); }
void Device::CorruptNextReadBack() { impl_->controller_->CorruptNextReadBack(); }
void Device::RefuseJump(bool refuse) { impl_->controller_->RefuseJump(refuse); }
std::uint32_t Device::StatusWord() const { return impl_->controller_->StatusWord(); }
void Device::SetStatusWord(std::uint32_t word) { impl_->controller_->SetStatusWord(word); }

// This and the four methods below turn their arguments into one Fault for the controller. They
// differ in the action and in which further field they fill: status word, length or data; the
// others keep their defaults.
void Device::StallRequest(const RequestMatch& match, int times, std::uint32_t status_word) {
    controller::Fx3Controller::Fault fault;
    fault.match = match;
    fault.action = controller::Fx3Controller::Fault::Action::kStall;
    fault.times = times;
    fault.status_word = status_word;
    impl_->controller_->AddFault(std::move(fault));
}

void Device::ShortReply(const RequestMatch& match, std::size_t length, int times) {
    controller::Fx3Controller::Fault fault;
    fault.match = match;
    fault.action = controller::Fx3Controller::Fault::Action::kShort;
    fault.times = times;
    fault.length = length;
    impl_->controller_->AddFault(std::move(fault));
}

// The partial bytes travel in the same field that ReplaceReply uses for its full answer; the
// action tells them apart.
void Device::NoReply(const RequestMatch& match, int times, std::vector<std::uint8_t> partial) {
    controller::Fx3Controller::Fault fault;
    fault.match = match;
    fault.action = controller::Fx3Controller::Fault::Action::kNoReply;
    fault.times = times;
    fault.data = std::move(partial);
    impl_->controller_->AddFault(std::move(fault));
}

void Device::ReplaceReply(const RequestMatch& match, std::vector<std::uint8_t> data, int times) {
    controller::Fx3Controller::Fault fault;
    fault.match = match;
    fault.action = controller::Fx3Controller::Fault::Action::kReplace;
    fault.times = times;
    fault.data = std::move(data);
    impl_->controller_->AddFault(std::move(fault));
}

void Device::AckWithStatus(const RequestMatch& match, std::uint32_t status_word, int times) {
    controller::Fx3Controller::Fault fault;
    fault.match = match;
    fault.action = controller::Fx3Controller::Fault::Action::kAckWithStatus;
    fault.times = times;
    fault.status_word = status_word;
    impl_->controller_->AddFault(std::move(fault));
}

void Device::UnreadableStatusWord(int times) {
    // 0xC0 is a vendor request to the device with data going to the host. Only request type and
    // number are given; the other fields of the match keep their defaults.
    StallRequest({.request_type = 0xC0, .request = 0x00}, times);
}

ItemTable& Device::Items() { return impl_->services_->Items(); }
Eeprom24cs512& Device::Eeprom(std::uint8_t select) { return impl_->services_->Eeprom(select); }
FlashS25fs128s& Device::Flash(std::uint8_t bus, std::uint8_t slave_select) {
    return impl_->services_->Flash(bus, slave_select);
}
SpiAdc& Device::SpiAdc() {
    // The namespace is needed because inside Device the plain name SpiAdc means this method and
    // hides the type. BiasDac and BiasMemory below have the same clash.
    vexo_emu::SpiAdc* adc = impl_->services_->Adc();
    // The services return null for a part the device type doesn't have. The accessors below turn
    // that into a logic_error too, so a caller never gets a reference to nothing.
    if (!adc) throw std::logic_error("Only first-family detectors have the SPI ADC");
    return *adc;
}
BiasDac& Device::BiasDac() {
    vexo_emu::BiasDac* dac = impl_->services_->Dac();
    if (!dac) throw std::logic_error("Only type 1 has the SPI bias DAC");
    return *dac;
}
BiasMemory& Device::BiasMemory() {
    vexo_emu::BiasMemory* memory = impl_->services_->Memory();
    if (!memory) throw std::logic_error("Only type 1 has the bias parameter memory");
    return *memory;
}
AxiRegisters& Device::Axi() { return impl_->services_->Axi(); }
void Device::AttachI2c(std::shared_ptr<I2cChip> chip) { impl_->services_->AttachI2c(std::move(chip)); }
void Device::AttachSpi(std::uint8_t bus, std::uint8_t slave_select, std::shared_ptr<SpiChip> chip) {
    impl_->services_->AttachSpi(bus, slave_select, std::move(chip));
}
PacketSource& Device::Packets() {
    PacketSource* source = impl_->services_->Packets();
    if (!source) throw std::logic_error("Only first-family detectors stream packets");
    return *source;
}
BrindakTriggerInput& Device::TriggerInput() {
    BrindakTriggerInput* input = impl_->services_->TriggerInput();
    if (!input) throw std::logic_error("Only first-family detectors have the trigger input");
    return *input;
}
BrindakPixelMatrix& Device::PixelMatrix() {
    BrindakPixelMatrix* matrix = impl_->services_->PixelMatrix();
    if (!matrix) throw std::logic_error("Only first-family detectors have the Timepix3 pixel matrix");
    return *matrix;
}
GenericFlashFirmware& Device::GenericFlash() {
    GenericFlashFirmware* flash = impl_->services_->Generic();
    if (!flash) throw std::logic_error("Only device type 8 carries the generic-flash firmware");
    return *flash;
}
KolpBoard& Device::Kolp() {
    KolpBoard* board = impl_->services_->Kolp();
    if (!board) throw std::logic_error("Only second-family detectors answer these requests");
    return *board;
}
void Device::PushMonitorRecords(std::span<const MonitorRecord> records) {
    // Splits the records so that each chunk fits one packet. With 6 per transfer, 14 records go
    // out as chunks of 6, 6 and 2; an empty span pushes nothing.
    const std::size_t per_transfer = impl_->MonitorRecordsPerTransfer();
    for (std::size_t i = 0; i < records.size(); i += per_transfer)
        PushIn(0x82, {.bytes = EncodeMonitorRecords(records.subspan(i, std::min(per_transfer, records.size() - i)))});
}
// Unlike PushMonitorRecords, this sends the bytes as one chunk, without splitting them or looking
// at record boundaries.
void Device::PushMonitorBytes(std::vector<std::uint8_t> bytes) { PushIn(0x82, {.bytes = std::move(bytes)}); }

void Device::ClearFaults() { impl_->controller_->ClearFaults(); }
void Device::SetVendorHandler(VendorHandler handler) { impl_->controller_->SetVendorHandler(std::move(handler)); }
void Device::SetBoard(std::unique_ptr<Board> board) { impl_->controller_->SetBoard(std::move(board)); }
std::vector<ControlRecord> Device::ControlLog() const { return impl_->controller_->Log(); }
void Device::ClearControlLog() { impl_->controller_->ClearLog(); }

int Device::DeviceType() const { return impl_->profile_.device_type; }
void Device::PushIn(std::uint8_t endpoint, InChunk chunk) { impl_->engine_->PushIn(endpoint, std::move(chunk)); }
void Device::SetInSource(std::uint8_t endpoint, InSource source) {
    impl_->engine_->SetInSource(endpoint, std::move(source));
}
void Device::Kick() { impl_->engine_->Kick(); }
void Device::Halt(std::uint8_t endpoint) { impl_->engine_->Halt(endpoint); }
bool Device::IsHalted(std::uint8_t endpoint) const { return impl_->engine_->IsHalted(endpoint); }
int Device::ClearHaltCount(std::uint8_t endpoint) const { return impl_->engine_->ClearHaltCount(endpoint); }
std::size_t Device::PendingTransfers(std::uint8_t endpoint) const { return impl_->engine_->Pending(endpoint); }
bool Device::WaitForPendingTransfers(std::uint8_t endpoint, std::size_t count,
                                     std::chrono::milliseconds timeout) const {
    return impl_->engine_->WaitForPending(endpoint, count, timeout);
}
std::vector<std::vector<std::uint8_t>> Device::TakeOut(std::uint8_t endpoint) {
    return impl_->engine_->TakeOut(endpoint);
}

void Device::Unplug() { impl_->Unplug(); }
bool Device::IsPlugged() const { return impl_->engine_->IsPlugged(); }
// A device that is not openable has no server and so reports 0 handles.
std::size_t Device::OpenHandles() const { return impl_->server_ ? impl_->server_->OpenHandles() : 0; }
bool Device::WaitForOpenHandles(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Polls every 2 ms, as there is nothing here to wait on. The count is compared before the
        // deadline, so a timeout of 0 still checks once. It must match exactly: a count that
        // passes through the value between two polls is missed.
        if (OpenHandles() == count) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::size_t Device::ClaimedInterfaces() const {
    return impl_->server_ ? impl_->server_->ClaimedInterfaces() : 0;
}

// --- Emulator ---

Emulator::Emulator(EmulatorOptions options) : impl_(std::make_unique<EmulatorImpl>(options)) {}
// Ends the life of all Device references handed out by Attach and At.
Emulator::~Emulator() = default;
Device& Emulator::Attach(const DeviceProfile& profile) { return impl_->Attach(profile); }
// Counts every device ever attached, unplugged ones included: a device that came back after its
// download counts as two.
std::size_t Emulator::DeviceCount() const {
    std::lock_guard lock(impl_->mu_);
    return impl_->devices_.size();
}
bool Emulator::WaitForDeviceCount(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu_);
    // "At least" is enough because the number of devices does not fall while the emulator exists.
    return impl_->devices_cv_.wait_for(lock, timeout, [&] { return impl_->devices_.size() >= count; });
}

Device& Emulator::At(std::size_t index) {
    std::lock_guard lock(impl_->mu_);
    // The index follows the order of attachment, so a re-enumerated device is found under a new
    // index at the end. An index out of range throws std::out_of_range.
    return *impl_->devices_.at(index);
}
std::string Emulator::RootDir() const { return impl_->testbed_->Root(); }
bool Emulator::InMockEnvironment() { return usbdevfs::PreloadActive(); }

}  // namespace vexo_emu

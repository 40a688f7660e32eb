// What libusb sees of emulated detectors before any transfer: the device list, descriptors,
// link speed, bus and port path, strings, and devices that cannot be opened.
#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <set>
#include <string>

#include "libusb_fixture.hpp"

namespace vexo_emu::test {
namespace {

// These tests attach devices built from profiles, then compare what libusb reads from them with
// tables of expected values. Most attach first and start libusb afterwards, so that the devices
// are in the first list; the hotplug test starts libusb on an empty bus, and the address test
// opens a fresh context for each lookup. Listed devices are generally matched to attached ones by
// bus and address, since the order of libusb's list is not relied on. The last tests also check
// that impossible profiles are refused when attached.
class EnumerationTest : public LibusbTest {};

// A device is known by its bus and address: each bus numbers its devices from 2 on.
libusb_device* ByBusAndAddress(const std::vector<libusb_device*>& devices, std::uint8_t bus, std::uint8_t address) {
    // Both numbers are compared because an address is unique only within its bus. The returned
    // pointer is borrowed from the list, and callers must be ready for null when nothing matches.
    for (libusb_device* dev : devices)
        if (libusb_get_bus_number(dev) == bus && libusb_get_device_address(dev) == address) return dev;
    return nullptr;
}

TEST_F(EnumerationTest, ListsSeveralDevicesWithTheirIdentity) {
    struct Case {
        DeviceProfile profile;
        std::uint16_t bcd_device;
        std::uint16_t bcd_usb;
        // At SuperSpeed this field is an exponent, so 9 means 2^9 = 512 bytes; at high speed it is
        // the size itself, 64.
        std::uint8_t max_packet0;
        int speed;
        // An empty list means the port path is not checked for that case.
        std::vector<std::uint8_t> ports;
        std::string product;
    };
    std::vector<Case> cases;
    {
        DeviceProfile a;
        a.device_type = 5;
        a.serial = "ABC123";
        cases.push_back({a, 0x0302, 0x0320, 9, LIBUSB_SPEED_SUPER, {}, "Brindak"});
        DeviceProfile b;
        b.device_type = 7;
        b.serial = "K2";
        // The path runs from the root hub outwards: root port 4, then port 2 of the hub behind it.
        b.ports = {4, 2};
        cases.push_back({b, 0x0210, 0x0320, 9, LIBUSB_SPEED_SUPER, {4, 2}, "Kolp"});
        DeviceProfile c;
        c.device_type = 1;
        c.serial = "SLOW";
        // The lower link speed shows in the descriptors too: the expected bcdUSB drops from 0x0320
        // to 0x0210 and the endpoint 0 size takes its high-speed form.
        c.speed = 480;
        cases.push_back({c, 0x0202, 0x0210, 64, LIBUSB_SPEED_HIGH, {}, "Brindak"});
    }
    // Runs parallel to cases, so index i names the same device in both. The pointers are kept
    // while further devices are attached.
    std::vector<Device*> attached;
    for (const Case& c : cases) attached.push_back(&emulator_.Attach(c.profile));
    StartLibusb();

    const auto detectors = Detectors();
    ASSERT_EQ(detectors.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(*cases[i].profile.serial);
        libusb_device* dev = ByBusAndAddress(detectors, attached[i]->BusNumber(), attached[i]->Address());
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(libusb_get_bus_number(dev), attached[i]->BusNumber());
        libusb_device_descriptor d{};
        ASSERT_EQ(libusb_get_device_descriptor(dev, &d), 0);
        EXPECT_EQ(d.bcdDevice, cases[i].bcd_device);
        EXPECT_EQ(d.bcdUSB, cases[i].bcd_usb);
        EXPECT_EQ(d.bMaxPacketSize0, cases[i].max_packet0);
        EXPECT_EQ(d.bNumConfigurations, 1);
        EXPECT_EQ(libusb_get_device_speed(dev), cases[i].speed);
        if (!cases[i].ports.empty()) {
            std::uint8_t ports[8] = {};
            const int n = libusb_get_port_numbers(dev, ports, sizeof ports);
            // The count is asserted before the comparison, because the three-iterator std::equal
            // reads n entries from the expected list without checking its end.
            ASSERT_EQ(n, static_cast<int>(cases[i].ports.size()));
            EXPECT_TRUE(std::equal(ports, ports + n, cases[i].ports.begin()));
        }

        Handle handle = Open(*cases[i].profile.serial);
        ASSERT_TRUE(handle);
        EXPECT_EQ(StringDescriptor(handle.get(), d.iManufacturer), "Vexo");
        EXPECT_EQ(StringDescriptor(handle.get(), d.iProduct), cases[i].product);
        EXPECT_EQ(StringDescriptor(handle.get(), d.iSerialNumber), *cases[i].profile.serial);
        // Starting from -1 makes sure that the 1 checked below was written by the call.
        int configuration = -1;
        EXPECT_EQ(libusb_get_configuration(handle.get(), &configuration), 0);
        EXPECT_EQ(configuration, 1);
    }
}

TEST_F(EnumerationTest, EndpointsCarryTheirSuperSpeedCompanions) {
    struct Expected {
        std::uint8_t address;
        std::uint8_t type;
        std::uint16_t max_packet;
        // The descriptor stores the burst as one less than the packet count, so 14 allows 15
        // packets in a burst and 15 allows 16.
        int burst;  // -1: interrupt, check bytes per interval instead
        std::uint16_t bytes_per_interval;
    };
    struct Case {
        int type;
        std::vector<Expected> endpoints;
    };
    const std::vector<Case> cases = {
        {5, {{0x81, LIBUSB_TRANSFER_TYPE_BULK, 1024, 14, 0}}},
        {8,
         {{0x81, LIBUSB_TRANSFER_TYPE_BULK, 1024, 15, 0},
          {0x01, LIBUSB_TRANSFER_TYPE_BULK, 1024, 15, 0},
          {0x82, LIBUSB_TRANSFER_TYPE_INTERRUPT, 64, -1, 64}}},
    };
    for (const Case& c : cases) {
        DeviceProfile profile;
        profile.device_type = c.type;
        emulator_.Attach(profile);
    }
    StartLibusb();
    const auto detectors = Detectors();
    ASSERT_EQ(detectors.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The emulator is indexed in attach order, which is the order of cases, so At(i) belongs
        // to cases[i].
        libusb_device* dev = ByBusAndAddress(detectors, emulator_.At(i).BusNumber(), emulator_.At(i).Address());
        ASSERT_NE(dev, nullptr);
        libusb_config_descriptor* config = nullptr;
        ASSERT_EQ(libusb_get_active_config_descriptor(dev, &config), 0);
        EXPECT_EQ(config->bConfigurationValue, 1);
        // Fatal, because the next line indexes the interface array; the endpoint count below is
        // fatal for the same reason.
        ASSERT_EQ(config->bNumInterfaces, 1);
        const libusb_interface_descriptor& itf = config->interface[0].altsetting[0];
        EXPECT_EQ(itf.bInterfaceNumber, 0);
        ASSERT_EQ(itf.bNumEndpoints, cases[i].endpoints.size());
        for (std::size_t e = 0; e < cases[i].endpoints.size(); ++e) {
            const libusb_endpoint_descriptor& ep = itf.endpoint[e];
            const Expected& want = cases[i].endpoints[e];
            EXPECT_EQ(ep.bEndpointAddress, want.address);
            // The low two bits of bmAttributes hold the transfer type; the higher bits have other
            // uses and are masked off.
            EXPECT_EQ(ep.bmAttributes & 3, want.type);
            EXPECT_EQ(ep.wMaxPacketSize, want.max_packet);
            libusb_ss_endpoint_companion_descriptor* companion = nullptr;
            // libusb allocates the companion separately from the configuration, so it is freed on
            // its own inside the loop.
            ASSERT_EQ(libusb_get_ss_endpoint_companion_descriptor(ctx_, &ep, &companion), 0);
            if (want.burst >= 0) {
                EXPECT_EQ(companion->bMaxBurst, want.burst);
            }
            EXPECT_EQ(companion->wBytesPerInterval, want.bytes_per_interval);
            libusb_free_ss_endpoint_companion_descriptor(companion);
        }
        // Released only after the endpoint loop, since itf and ep are references into this block.
        libusb_free_config_descriptor(config);
    }
}

TEST_F(EnumerationTest, UnopenableAndSerialLessDevicesAreListed) {
    DeviceProfile locked;
    locked.serial = "LOCKED";
    locked.openable = false;
    Device& locked_device = emulator_.Attach(locked);
    DeviceProfile anonymous;
    anonymous.serial = "";
    Device& anonymous_device = emulator_.Attach(anonymous);
    StartLibusb();

    const auto detectors = Detectors();
    ASSERT_EQ(detectors.size(), 2u);
    libusb_device* dev = ByBusAndAddress(detectors, locked_device.BusNumber(), locked_device.Address());
    ASSERT_NE(dev, nullptr);
    libusb_device_handle* raw = nullptr;
    // Being listed does not need an open: the locked device was found above by bus and address,
    // and only opening it fails. The exact error is left open.
    EXPECT_NE(libusb_open(dev, &raw), 0);

    dev = ByBusAndAddress(detectors, anonymous_device.BusNumber(), anonymous_device.Address());
    libusb_device_descriptor d{};
    ASSERT_EQ(libusb_get_device_descriptor(dev, &d), 0);
    // Index 0 is how a device descriptor says that it has no such string.
    EXPECT_EQ(d.iSerialNumber, 0);
    ASSERT_EQ(libusb_open(dev, &raw), 0);
    // From here the wrapper owns the raw handle and closes it when the test ends.
    Handle handle(raw);
    EXPECT_TRUE(anonymous_device.WaitForOpenHandles(1, std::chrono::seconds(5)));
}

// libusb runs this while events are being handled, which here happens inside HandleEventsUntil on
// the test's thread, so the plain int needs no lock. Returning 0 keeps the callback registered;
// any other value would remove it.
int LIBUSB_CALL CountArrival(libusb_context*, libusb_device*, libusb_hotplug_event event, void* user) {
    if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) ++*static_cast<int*>(user);
    return 0;
}

TEST_F(EnumerationTest, AttachAndUnplugReachARunningContext) {
    StartLibusb();
    EXPECT_TRUE(Detectors().empty());
    int arrivals = 0;
    libusb_hotplug_callback_handle callback;
    // Without the enumerate flag, devices already present are not reported, so the counter rises
    // just for devices attached after this call. The counter must outlive the registration, which
    // is why the callback is removed at the end.
    ASSERT_EQ(libusb_hotplug_register_callback(ctx_, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, LIBUSB_HOTPLUG_NO_FLAGS,
                                               static_cast<int>(DetectorVendorId()), LIBUSB_HOTPLUG_MATCH_ANY,
                                               LIBUSB_HOTPLUG_MATCH_ANY, CountArrival, &arrivals, &callback),
              0);
    DeviceProfile profile;
    profile.serial = "LATE";
    Device& late = emulator_.Attach(profile);
    EXPECT_TRUE(HandleEventsUntil(&arrivals, std::chrono::seconds(5)));

    // Takes a new list on every call, so the result follows the current state of the context. The
    // vendor and product check keeps root hubs out of the count, and a failed listing gives a
    // negative n, which skips the loop and counts as 0.
    auto count_detectors = [&] {
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx_, &list);
        int found = 0;
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor d{};
            libusb_get_device_descriptor(list[i], &d);
            if (d.idVendor == DetectorVendorId() && d.idProduct == DetectorProductId()) ++found;
        }
        // The 1 also drops the reference the list holds on each device.
        libusb_free_device_list(list, 1);
        return found;
    };
    EXPECT_EQ(count_detectors(), 1);
    late.Unplug();
    // The "remove" uevent reaches libusb's monitor thread asynchronously.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (count_detectors() != 0 && std::chrono::steady_clock::now() < deadline) {
        // This stays 0, so the wait below is not ended by its condition: it handles events for a
        // short slice, and then the list is taken again.
        const int never = 0;
        HandleEventsUntil(&never, std::chrono::milliseconds(10));
    }
    // The loop can also end on the deadline, so the count is checked once more here.
    EXPECT_EQ(count_detectors(), 0);
    libusb_hotplug_deregister_callback(ctx_, callback);
}

// A test session attaches far more devices than a bus has addresses (126): the addresses of
// departed devices come round again, never one still on the bus, and a host that kept the old
// node open still talks to the departed device, not to its successor.
TEST_F(EnumerationTest, AddressesComeRoundAgainAfterDevicesLeave) {
    // The resident is never unplugged in this test, so its address must stay out of reach of every
    // later device.
    DeviceProfile resident_profile;
    resident_profile.serial = "RESIDENT";
    Device& resident = emulator_.Attach(resident_profile);

    // Opens the device with `serial` through a fresh libusb context, which lists what sysfs
    // shows now; returns its serial as read over the node, or why it could not.
    struct Opened {
        libusb_context* ctx = nullptr;
        libusb_device_handle* handle = nullptr;
        std::string serial;
        // The handle is closed before its context exits, as libusb requires. Both checks are
        // needed because open can stop before either one is set.
        ~Opened() {
            if (handle != nullptr) libusb_close(handle);
            if (ctx != nullptr) libusb_exit(ctx);
        }
    };
    // Failure is silent: out keeps a null handle and an empty serial, and callers detect it by
    // checking those.
    auto open = [&](const std::string& serial, Opened& out) {
        if (libusb_init(&out.ctx) != 0) return;
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(out.ctx, &list);
        for (ssize_t i = 0; i < n && out.handle == nullptr; ++i) {
            libusb_device_descriptor d{};
            libusb_get_device_descriptor(list[i], &d);
            libusb_device_handle* raw = nullptr;
            // A serial can be read only through an open handle, so each candidate is opened in
            // turn. Devices without a serial string or that cannot be opened are passed over.
            if (d.iSerialNumber == 0 || libusb_open(list[i], &raw) != 0) continue;
            const std::string found = StringDescriptor(raw, d.iSerialNumber);
            if (found == serial) {
                // The raw handle now belongs to out, and the loop stops because out.handle is set.
                // Handles that do not match are closed at once, so none is left behind.
                out.handle = raw;
                out.serial = found;
            } else {
                libusb_close(raw);
            }
        }
        // Dropping the list's references leaves out.handle valid, since an open handle keeps its
        // own reference to the device.
        if (n >= 0) libusb_free_device_list(list, 1);
    };

    Opened kept;  // the first cycle's device, held open past its departure
    std::set<std::string> nodes;
    // The bus has 126 device addresses and the resident holds one: the last cycles reuse
    // addresses, and those are the ones opened (opening every cycle would only take time).
    constexpr int kCycles = 140;
    // With one of 126 addresses taken, 125 are left. If each cycle takes an unused one while there
    // are any, cycles 0 to 124 use them up and cycle 125 is the first to reuse one, so opening
    // from 115 covers both sides of that point.
    constexpr int kFirstOpened = 115;
    for (int i = 0; i < kCycles; ++i) {
        DeviceProfile profile;
        profile.serial = "CYCLE" + std::to_string(i);
        Device& device = emulator_.Attach(profile);
        // Device nodes are compared, so this fails as soon as a new device is given the resident's
        // place on the bus.
        ASSERT_NE(device.DevNode(), resident.DevNode()) << "cycle " << i;
        nodes.insert(device.DevNode());
        if (i == 0) {
            open(*profile.serial, kept);
            ASSERT_NE(kept.handle, nullptr);
        } else if (i >= kFirstOpened) {
            // Scoped to this block, so its handle and context are closed before the device is
            // unplugged below. Only the first cycle's handle outlives its device.
            Opened now;
            open(*profile.serial, now);
            // Reading the expected serial shows that a reused address leads to the new device. An
            // empty serial here means that the open itself failed.
            ASSERT_EQ(now.serial, *profile.serial) << "cycle " << i << " at " << device.DevNode();
        }
        device.Unplug();
    }
    // At most 125 different nodes can appear beside the resident, so 140 cycles must repeat some.
    EXPECT_LT(nodes.size(), static_cast<std::size_t>(kCycles));  // addresses were reused

    Opened still;
    open("RESIDENT", still);
    EXPECT_EQ(still.serial, "RESIDENT");
    // The held node belongs to the departed first device: it answers nothing any more.
    unsigned char text[64] = {};
    // Any negative result will do; what matters is that no string comes back through the old
    // handle.
    EXPECT_LT(libusb_get_string_descriptor_ascii(kept.handle, 3, text, sizeof text), 0);
}

TEST_F(EnumerationTest, DuplicatePortAndUnknownTypeAreRefused) {
    DeviceProfile profile;
    profile.ports = {2};
    emulator_.Attach(profile);
    // The second attach uses the same profile and so asks for port 2 again, which the first device
    // still holds.
    EXPECT_THROW(emulator_.Attach(profile), std::invalid_argument);
    DeviceProfile unknown;
    unknown.device_type = 9;
    EXPECT_THROW(emulator_.Attach(unknown), std::invalid_argument);
    // The count stays at 1, so neither refused attach left a device behind.
    EXPECT_EQ(emulator_.DeviceCount(), 1u);
}

// Link profiles hold together: a device hangs off a root hub of its kind (USB 3 for SuperSpeed,
// USB 2 below), bulk packets fit the link (64 bytes at most at full speed), and a device of
// bcdUSB 2.01 and later has a BOS with the USB 2.0 extension and the SuperSpeed capability.
TEST_F(EnumerationTest, LinkProfilesHoldTogether) {
    struct Case {
        unsigned speed;
        // This is the speed of the hub, not of the device: the 12 Mbit/s device is expected below
        // a high-speed root.
        int root_speed;
        std::uint16_t bulk_packet;
    };
    const Case cases[] = {{5000, LIBUSB_SPEED_SUPER, 1024}, {480, LIBUSB_SPEED_HIGH, 512}, {12, LIBUSB_SPEED_HIGH, 64}};
    for (const Case& c : cases) {
        DeviceProfile p;
        p.device_type = 7;
        p.serial = "LINK" + std::to_string(c.speed);
        p.speed = c.speed;
        emulator_.Attach(p);
    }
    // A device on a root hub of the other kind is refused.
    DeviceProfile wrong;
    wrong.speed = 480;
    wrong.bus = 2;
    EXPECT_THROW(emulator_.Attach(wrong), std::invalid_argument);
    StartLibusb();

    // Held until the end of the test because the root pointers found below are borrowed from it.
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx_, &list);
    ASSERT_GT(n, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speed);
        Handle handle = Open("LINK" + std::to_string(c.speed));
        ASSERT_TRUE(handle);
        // This adds no reference, so dev is valid just as long as the handle keeps the device
        // alive.
        libusb_device* dev = libusb_get_device(handle.get());
        libusb_device* root = nullptr;
        // The root hub has address 1 on its bus, so the match is the entry with the device's bus
        // number and that address.
        for (ssize_t i = 0; i < n; ++i)
            if (libusb_get_bus_number(list[i]) == libusb_get_bus_number(dev) && libusb_get_device_address(list[i]) == 1)
                root = list[i];
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(libusb_get_device_speed(root), c.root_speed);

        libusb_config_descriptor* config = nullptr;
        ASSERT_EQ(libusb_get_active_config_descriptor(dev, &config), 0);
        const libusb_interface_descriptor& itf = config->interface[0].altsetting[0];
        for (int e = 0; e < itf.bNumEndpoints; ++e) {
            // The packet size in the table applies to bulk endpoints; other types are skipped
            // because they follow different limits.
            if ((itf.endpoint[e].bmAttributes & 3) == LIBUSB_TRANSFER_TYPE_BULK) {
                EXPECT_EQ(itf.endpoint[e].wMaxPacketSize, c.bulk_packet);
            }
        }
        libusb_free_config_descriptor(config);

        libusb_bos_descriptor* bos = nullptr;
        // The BOS is fetched by a request to the device, so this call takes the open handle and
        // not the listed device.
        ASSERT_EQ(libusb_get_bos_descriptor(handle.get(), &bos), 0);
        std::vector<int> capabilities;
        for (int i = 0; i < bos->bNumDeviceCaps; ++i) capabilities.push_back(bos->dev_capability[i]->bDevCapabilityType);
        // Comparing whole vectors fixes both the number of capabilities and their order, and it
        // applies to the slower links as well.
        EXPECT_EQ(capabilities, (std::vector<int>{LIBUSB_BT_USB_2_0_EXTENSION, LIBUSB_BT_SS_USB_DEVICE_CAPABILITY}));
        libusb_free_bos_descriptor(bos);
    }
    libusb_free_device_list(list, 1);
}

}  // namespace
}  // namespace vexo_emu::test

// Listing emulated detectors through vexo_dev_enumerate, the device lookup behind locators,
// device properties, and the firmware image found in the working directory.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cywrapper/cywrapper.hpp"
#include "test_kit/log_capture.hpp"
#include "vexo/device_context.h"
#include "vexo/enumeration.h"
#include "vexo_cyusb/bootloader_requests.hpp"
#include "vexo_cyusb/enumeration.hpp"
#include "vexo_emu/emulator.hpp"
#include "vexo_firmware/images.hpp"
#include "vexo_sdkcpp/connection.hpp"
#include "vexo_sdkcpp/exceptions.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Exercises device listing, locator lookup and firmware loading against emulated detectors. A test
// builds profiles, attaches them to the fixture's emulator and then looks at them through the C
// interface, through an enumeration context or by opening a locator; the last two routes are
// compared to show that indices and listing agree. The firmware tests move the whole process into
// a temporary directory, because the image lookup depends on the current directory. The final test
// joins both halves by sending a file from that directory to a device in boot loader state.
vexo_emu::DeviceProfile Profile(int type, std::string serial) {
    vexo_emu::DeviceProfile profile;
    profile.device_type = type;
    profile.serial = std::move(serial);
    return profile;
}

struct Listed {
    std::string connection, manufacturer, product, serial, path;
    unsigned short vid = 0, pid = 0;
    // Starts at -1, so a flag that was never written differs from both valid answers, 0 and 1.
    int high = -1, super = -1;
};

// Callback for the C interface; user must point to a vector of Listed. Each text is copied into a
// std::string straight away, so the results stay usable after the enumeration entry is gone. A
// string getter that returns non-zero leaves its field empty, and the entry is still added.
void Collect(vexo_enum_t* e, void* user) {
    Listed d;
    const char* text = nullptr;
    if (vexo_enum_get_connection_string(e, &text) == 0) d.connection = text;
    if (vexo_enum_get_manufacturer(e, &text) == 0) d.manufacturer = text;
    if (vexo_enum_get_product(e, &text) == 0) d.product = text;
    if (vexo_enum_get_serial_number(e, &text) == 0) d.serial = text;
    if (vexo_enum_usb_get_instance_path(e, &text) == 0) d.path = text;
    vexo_enum_usb_get_vid_pid(e, &d.vid, &d.pid);
    vexo_enum_usb_is_high_speed(e, &d.high);
    vexo_enum_usb_is_super_speed(e, &d.super);
    static_cast<std::vector<Listed>*>(user)->push_back(d);
}

class EnumerationOnEmulator : public ::testing::Test {
protected:
    void SetUp() override { emulator_ = std::make_unique<vexo_emu::Emulator>(); }
    void TearDown() override {
        // Released before the emulator that provides its devices.
        context_.reset();
        emulator_.reset();
    }
    vexo_emu::Device& Attach(const vexo_emu::DeviceProfile& profile) { return emulator_->Attach(profile); }
    std::shared_ptr<cywrapper::cyusb::Context>& Ctx() {
        // Created on first use and then shared for the rest of the test, so the tests that use it
        // attach their devices before the first call.
        if (!context_) context_ = std::make_shared<cywrapper::cyusb::Context>();
        return context_;
    }
    // Serial numbers in the order enumeration lists the devices.
    std::vector<std::string> ListedSerials() {
        std::vector<std::string> serials;
        cywrapper::Enumerate(Ctx(), [&](cywrapper::cyusb::Device& d) { serials.push_back(cywrapper::SerialNumber(d)); });
        return serials;
    }

    std::unique_ptr<vexo_emu::Emulator> emulator_;
    std::shared_ptr<cywrapper::cyusb::Context> context_;
};

TEST_F(EnumerationOnEmulator, ThreeDetectorsOneUnopenable) {
    vexo_emu::DeviceProfile locked = Profile(5, "LOCKED");
    // Still attached, but expected to be missing from the list: three devices go in and the count
    // is 2.
    locked.openable = false;
    Attach(locked);
    Attach(Profile(5, "A1"));
    vexo_emu::DeviceProfile kolp = Profile(7, "K7");
    kolp.speed = 480;
    kolp.product = "Kolp Quad";
    Attach(kolp);

    vexo_ctx_t* ctx = vexo_ctx_new();
    ASSERT_NE(ctx, nullptr);
    std::vector<Listed> listed;
    int count = -1;
    ASSERT_EQ(vexo_dev_enumerate(ctx, &Collect, &listed, &count), 0);
    // The context can go before the checks, because Collect stored copies and not pointers into
    // it.
    vexo_ctx_delete(ctx);

    EXPECT_EQ(count, 2);
    ASSERT_EQ(listed.size(), 2u);
    std::map<std::string, Listed> by_serial;
    // Keyed by serial so that the checks do not depend on the order in which the USB library
    // reports the devices.
    for (const Listed& d : listed) by_serial[d.serial] = d;
    ASSERT_EQ(by_serial.count("A1"), 1u);
    ASSERT_EQ(by_serial.count("K7"), 1u);
    const Listed& a1 = by_serial["A1"];
    EXPECT_EQ(a1.connection, "usb:sn:A1");
    EXPECT_EQ(a1.manufacturer, "Vexo");
    EXPECT_EQ(a1.product, "Brindak rev. 3.02");
    EXPECT_EQ(a1.vid, vexo_emu::DetectorVendorId());
    EXPECT_EQ(a1.pid, vexo_emu::DetectorProductId());
    // A1 keeps the profile's default speed and reports super speed; K7, set to 480, reports high
    // speed. Exactly one of the two flags is 1 in each case.
    EXPECT_EQ(a1.super, 1);
    EXPECT_EQ(a1.high, 0);
    EXPECT_THAT(a1.path, ::testing::MatchesRegex("usb [0-9]+-[0-9.]+, device number [0-9]+"));
    const Listed& k7 = by_serial["K7"];
    EXPECT_EQ(k7.connection, "usb:sn:K7");
    EXPECT_EQ(k7.product, "Kolp Quad rev. 2.10");
    EXPECT_EQ(k7.super, 0);
    EXPECT_EQ(k7.high, 1);
}

TEST_F(EnumerationOnEmulator, NothingAttachedListsNothing) {
    vexo_emu::DeviceProfile other = Profile(5, "OTHER");
    // Everything else matches a detector, so the vendor id alone has to keep this device out of
    // the list.
    other.vendor_id = 0x1234;
    Attach(other);
    vexo_ctx_t* ctx = vexo_ctx_new();
    std::vector<Listed> listed;
    // Starting from -1 shows that the call really writes 0 for an empty result.
    int count = -1;
    ASSERT_EQ(vexo_dev_enumerate(ctx, &Collect, &listed, &count), 0);
    vexo_ctx_delete(ctx);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(listed.empty());
}

TEST_F(EnumerationOnEmulator, EnumerationContextAnswersOnlyEnumeration) {
    vexo_cyusb::EnumContext context;
    EXPECT_EQ(context.Identity(), "cyusb_context");
    EXPECT_NE(context.GetInterfaceImpl(typeid(vexo_sdkcpp::IEnumerationManager)), nullptr);
    // An interface the context does not offer raises an exception; it is not reported as a null
    // pointer.
    EXPECT_THAT([&] { context.GetInterfaceImpl(typeid(vexo_sdkcpp::IConnectionManager)); },
                ThrowsMessage<vexo_sdkcpp::exception::UnsupportedInterface>(StrEq("Cannot query interface")));
}

TEST_F(EnumerationOnEmulator, DeviceWithoutSerial) {
    vexo_emu::Device& device = Attach(Profile(5, ""));
    vexo_cyusb::EnumContext context;
    // Counted outside the callback, since the expectations inside it would pass unnoticed if it
    // never ran.
    int calls = 0;
    context.Enumerate([&](vexo_sdkcpp::IEnumerationData& d) {
        ++calls;
        EXPECT_EQ(d.GetConnectionString(), "usb:sn:");
        const std::size_t before = device.ControlLog().size();
        EXPECT_EQ(d.GetSerial(), "");
        // An empty serial is not cached: the next call asks the device again. With no string
        // index there is nothing to ask over the bus, so only the answer is checked.
        EXPECT_EQ(d.GetSerial(), "");
        EXPECT_GE(device.ControlLog().size(), before);
        EXPECT_EQ(d.GetProduct(), "Brindak rev. 3.02");
    });
    EXPECT_EQ(calls, 1);
}

TEST_F(EnumerationOnEmulator, PropertiesAreReadOnceThenCached) {
    vexo_emu::Device& device = Attach(Profile(5, "CACHE"));
    vexo_cyusb::EnumContext context;
    context.Enumerate([&](vexo_sdkcpp::IEnumerationData& d) {
        const std::string_view serial = d.GetSerial();
        const std::size_t after_first = device.ControlLog().size();
        EXPECT_EQ(d.GetSerial(), "CACHE");
        // Equal data pointers show that the second call returns the same stored text, not a fresh
        // copy with the same content. The control log size then shows that no further request went
        // to the device.
        EXPECT_EQ(d.GetSerial().data(), serial.data());
        EXPECT_EQ(device.ControlLog().size(), after_first) << "a cached string was read again";
    });
}

// --- device lookup behind the locators -------------------------------------------------------

TEST_F(EnumerationOnEmulator, IndexCountsOnlyWhatEnumerationLists) {
    // Unopenable devices between openable ones: whichever way the USB library orders them, an
    // unopenable one comes before the last openable one.
    for (const char* serial : {"O1", "LOCKED1", "O2", "LOCKED2", "O3"}) {
        vexo_emu::DeviceProfile profile = Profile(5, serial);
        // A prefix test: for "LOCKED1" rfind returns 0 and the device is not openable, for "O1" it
        // returns npos and the device is.
        profile.openable = std::string(serial).rfind("LOCKED", 0) != 0;
        Attach(profile);
    }
    // The listing itself supplies the expected order, so the test assumes nothing about how the
    // five devices are sorted.
    const std::vector<std::string> serials = ListedSerials();
    ASSERT_EQ(serials.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        cywrapper::cyusb::Device d = vexo_cyusb::OpenDeviceByLocator(Ctx(), "usb:ix:" + std::to_string(i));
        EXPECT_EQ(cywrapper::SerialNumber(d), serials[static_cast<std::size_t>(i)]);
    }
    // Five devices are attached but only indices 0 to 2 exist; 3 is the first one past the end, as
    // the unopenable devices take no index.
    EXPECT_THAT([&] { vexo_cyusb::OpenDeviceByLocator(Ctx(), "usb:ix:3"); },
                ThrowsMessage<std::runtime_error>(StrEq("Failed to open device with index 3")));
}

TEST_F(EnumerationOnEmulator, DeviceWithUnusableControlEndpointIsLeftOut) {
    // Either order of the two devices: the broken one must neither end the listing nor shift
    // the indices.
    vexo_emu::DeviceProfile broken = Profile(5, "BROKEN");
    broken.max_packet_size0 = 20;  // an exponent: 2^20 bytes
    Attach(broken);
    Attach(Profile(5, "GOOD"));
    std::vector<std::string> serials;
    vexo_cyusb::EnumContext context;
    // The return value counts the devices passed to the callback: 1, although two are attached.
    EXPECT_EQ(context.Enumerate([&](vexo_sdkcpp::IEnumerationData& d) { serials.emplace_back(d.GetSerial()); }), 1);
    EXPECT_EQ(serials, std::vector<std::string>{"GOOD"});
    cywrapper::cyusb::Device d = vexo_cyusb::OpenDeviceByLocator(Ctx(), "usb:ix:0");
    EXPECT_EQ(cywrapper::SerialNumber(d), "GOOD");
}

TEST_F(EnumerationOnEmulator, SerialSearchGoesOnPastFailingCandidates) {
    // The wanted device sits between one that cannot be opened and one whose serial cannot be
    // read, so that one of them is tried first whichever way the devices are ordered.
    vexo_emu::DeviceProfile locked = Profile(5, "LOCKED");
    locked.openable = false;
    Attach(locked);
    Attach(Profile(5, "WANTED"));
    vexo_emu::Device& mute = Attach(Profile(5, "MUTE"));
    // Its string descriptors cannot be read: the language list is stalled.
    mute.StallRequest({.request_type = 0x80, .request = 0x06, .value = 0x0300});
    cywrapper::cyusb::Device d = vexo_cyusb::OpenDeviceByLocator(Ctx(), "usb:sn:WANTED");
    EXPECT_EQ(cywrapper::SerialNumber(d), "WANTED");
    // The device is attached and can be opened, but with its serial unreadable nothing can match,
    // so the search ends in an error.
    EXPECT_THROW(vexo_cyusb::OpenDeviceByLocator(Ctx(), "usb:sn:MUTE"), std::runtime_error);
}

TEST_F(EnumerationOnEmulator, LocatorTexts) {
    Attach(Profile(5, "ABC"));
    struct Case {
        const char* locator;
        const char* message;
    };
    // Index texts that are empty, negative, followed by other characters or too large for an int
    // share one message, while 5 is well formed and fails only because one device is attached. An
    // empty serial is refused as a locator, even though enumeration gives "usb:sn:" for a device
    // without one. The prefix is case sensitive, and ABD against ABC shows that a near match is
    // not enough.
    const Case cases[] = {
        {"usb:ix:", "Invalid locator index"},       {"usb:ix:-1", "Invalid locator index"},
        {"usb:ix:1x", "Invalid locator index"},     {"usb:ix:99999999999", "Invalid locator index"},
        {"usb:ix:5", "Failed to open device with index 5"},
        {"usb:sn:", "Invalid locator sn"},          {"usb:sn:ABD", "Failed to open device with sn ABD"},
        {"USB:sn:ABC", "Invalid device locator"},   {"usb:xx:1", "Invalid device locator"},
        {"usb", "Invalid device locator"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locator);
        EXPECT_THAT([&] { vexo_cyusb::OpenDeviceByLocator(Ctx(), c.locator); },
                    ThrowsMessage<std::runtime_error>(StrEq(c.message)));
    }
    EXPECT_NO_THROW(vexo_cyusb::OpenDeviceByLocator(Ctx(), "usb:sn:ABC"));
    EXPECT_NO_THROW(vexo_cyusb::OpenDeviceByLocator(Ctx(), "usb:ix:0"));
}

// --- firmware image lookup --------------------------------------------------------------------

class WorkingDirectory {
public:
    WorkingDirectory() : previous_(std::filesystem::current_path()) {
        // Must be a writable array, because mkdtemp replaces the XXXXXX in place and returns a
        // pointer to the same buffer.
        char pattern[] = "/tmp/vexo-fw-XXXXXX";
        dir_ = mkdtemp(pattern);
        std::filesystem::current_path(dir_);
    }
    ~WorkingDirectory() {
        // Going back first means that the directory being removed is no longer the current one.
        std::filesystem::current_path(previous_);
        std::error_code ignored;
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::filesystem::remove_all(dir_, ignored);
    }
    const std::filesystem::path& Path() const { return dir_; }
    void Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        // Opening truncates, so writing the same name again replaces the earlier file. The stream
        // closes at the end of the function, and the bytes are in the file when it returns.
        std::ofstream out(dir_ / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

private:
    std::filesystem::path previous_;
    std::filesystem::path dir_;
};

// Returns an owned copy, which a test may alter without touching the embedded image.
std::vector<std::uint8_t> Embedded(int type) {
    const auto image = vexo_firmware::EmbeddedImage(type);
    return {image.begin(), image.end()};
}

TEST(FirmwareImages, WorkingDirectoryFileFirstLibraryImageOtherwise) {
    vexo_cyusb::FirmwareImageProvider provider;
    using vexo_usbdev::DeviceType;
    WorkingDirectory wd;
    // The directory is still empty, so nothing is found. The same provider finds the file written
    // later, so each lookup has to look at the directory afresh.
    EXPECT_FALSE(provider.FindInFilesystemAndGetPath(DeviceType::brindak_v3_2).has_value());
    for (int type = 1; type <= 8; ++type) {
        SCOPED_TRACE(type);
        const auto image = provider.FindInResourcesAndGetData(static_cast<DeviceType>(type));
        ASSERT_TRUE(image.has_value());
        // The tuple holds the size first and the data pointer second.
        EXPECT_EQ(std::get<0>(*image), Embedded(type).size());
        EXPECT_EQ(std::memcmp(std::get<1>(*image), Embedded(type).data(), Embedded(type).size()), 0);
    }
    wd.Write("cyfxbndk_v3_2.img", Embedded(5));
    const auto path = provider.FindInFilesystemAndGetPath(DeviceType::brindak_v3_2);
    ASSERT_TRUE(path.has_value());
    // Compared with the canonical form because the temporary path may contain symbolic links,
    // which the returned path has resolved.
    EXPECT_EQ(std::filesystem::path(*path), std::filesystem::canonical(wd.Path() / "cyfxbndk_v3_2.img"));
    EXPECT_FALSE(provider.FindInFilesystemAndGetPath(DeviceType::brindak_v3_3).has_value());
    // 9 and 0 lie just outside the valid types 1 to 8. A number that is no type throws, whereas a
    // valid type without a file gives an empty result.
    EXPECT_THROW(provider.FindInFilesystemAndGetPath(static_cast<DeviceType>(9)), std::logic_error);
    EXPECT_THROW(provider.FindInResourcesAndGetData(static_cast<DeviceType>(0)), std::logic_error);
}

TEST_F(EnumerationOnEmulator, WorkingDirectoryImageIsValidatedBeforeUse) {
    vexo_emu::DeviceProfile profile = Profile(5, "BOOT");
    profile.boot_loader = true;
    vexo_emu::Device& device = Attach(profile);
    WorkingDirectory wd;
    vexo_test::LogCapture log;
    vexo_cyusb::FirmwareImageProvider provider;

    cywrapper::cyusb::Device usb = vexo_cyusb::OpenDeviceByLocator(Ctx(), "usb:sn:BOOT");
    vexo_cyusb::EnumerableDeviceGetter getter(usb);
    vexo_cyusb::BootloaderRequests boot(getter);

    // A damaged file: nothing is written to the controller.
    std::vector<std::uint8_t> damaged = Embedded(5);
    // Flipping every bit of the middle byte is certain to change it and leaves the file size as it
    // was, so the size alone cannot give the damage away.
    damaged[damaged.size() / 2] ^= 0xFF;
    wd.Write("cyfxbndk_v3_2.img", damaged);
    // Opening the device may already have caused control traffic; clearing the log leaves only
    // what the download attempt sends.
    device.ClearControlLog();
    // The lookup goes by name and still returns the damaged file; it is DownloadFromFile that
    // checks the content and throws.
    const auto damaged_path = provider.FindInFilesystemAndGetPath(vexo_usbdev::DeviceType::brindak_v3_2);
    ASSERT_TRUE(damaged_path.has_value());
    EXPECT_THROW(boot.DownloadFromFile(*damaged_path), cywrapper::FirmwareDownloadError);
    for (const auto& r : device.ControlLog())
        EXPECT_FALSE(r.setup.request == 0xA0 && !r.setup.IsIn()) << "a damaged image reached the controller";
    bool logged_failure = false;
    // Only the start of the message is compared, so the reason that follows may vary.
    for (const auto& l : log.Lines()) logged_failure |= l.message.rfind("Firmware download failed: ", 0) == 0;
    EXPECT_TRUE(logged_failure);

    // A good file wins over the library's image, and the file used is logged.
    wd.Write("cyfxbndk_v3_2.img", Embedded(5));
    const auto path = provider.FindInFilesystemAndGetPath(vexo_usbdev::DeviceType::brindak_v3_2);
    ASSERT_TRUE(path.has_value());
    boot.DownloadFromFile(*path);
    // The device may need a moment to start the new image, so the test waits up to five seconds
    // and prints the last boot error if it does not get there.
    ASSERT_TRUE(device.WaitForState(vexo_emu::ControllerState::kApplication, 5s)) << device.LastBootError();
    EXPECT_TRUE(log.Has(vexo::log::kVerbosityInfo, "Downloading firmware from \"" + *path + "\""));
    bool logged_file = false;
    // Matched by its beginning, as more text may follow the quoted path.
    for (const auto& l : log.Lines()) logged_file |= l.message.rfind("Using firmware file \"" + *path + "\"", 0) == 0;
    EXPECT_TRUE(logged_file);
    EXPECT_TRUE(log.Has(vexo::log::kVerbosityInfo, "Firmware download complete."));
}

}  // namespace

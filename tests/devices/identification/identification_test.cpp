// Identification over scripted answers: the eight revisions, the boot-loader path with its
// download attempts, the SuperSpeed rule, unknown identifiers, and a controller that comes
// back as a new device after the download.
#include "vexo_usbdev/device_identification.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_kit/log_capture.hpp"
#include "vexo_log/log.hpp"

namespace {

using vexo_usbdev::DeviceType;
using vexo_usbdev::Inspector;

// One scripted detector: what its descriptor, controller and boot loader answer.
struct FakeDevice : vexo_usbdev::IDeviceInfo,
                    vexo_usbdev::IFirmwareInfo,
                    vexo_usbdev::IBootlOps,
                    vexo_usbdev::IFirmwareImageProvider {
    // The defaults describe a detector that identifies at once: "BNDK" with "3.02" is type 5 in
    // the table below, at super speed, with the application running. A test changes only the
    // answers it is about.
    std::string revision = "3.02";
    std::string serial = "SN1";
    bool super_speed = true;
    bool boot_loader = false;
    std::string boot_id = "BNDK BL";
    std::string app_id = "BNDK";
    // After a successful download the controller runs the application (unless it refuses).
    bool refuse_jump = false;
    // How many of the next downloads throw; Download counts it down, so 4 means that the fifth
    // attempt succeeds.
    int failing_downloads = 0;
    // Empty means that no image file is found on disk; the inspector then falls back to the
    // resource image, if there is one.
    std::optional<std::string> file;
    bool resource = true;
    // After the download the old connection answers only with failures until reconnected.
    bool leaves_bus = false;
    // Set by Download when leaves_bus is on, and cleared only by a test, which plays the part of
    // the reconnect.
    bool gone = false;

    std::vector<std::string> downloads;  // "file:<path>" or "resource"

    // Called by the two controller queries only. The descriptor getters keep answering while the
    // device is gone, so a lost connection shows up as a throw from GetFirmwareId or
    // IsBootCodeRunning.
    void CheckPresent() const {
        if (gone) throw std::runtime_error("No such device (it may have been disconnected)");
    }
    std::string GetManufacturer() override { return "Vexo"; }
    std::string GetProduct() override { return "Brindak"; }
    std::string GetSerialNumber() override { return serial; }
    std::string GetBoardRevision() override { return revision; }
    std::uint16_t GetVendorId() override { return 1; }
    std::uint16_t GetProductId() override { return 2; }
    std::string GetDeviceInstancePath() override { return "usb 2-1, device number 3"; }
    bool IsHighSpeedDevice() override { return !super_speed; }
    bool IsSuperSpeedDevice() override { return super_speed; }

    std::string GetFirmwareId() override {
        CheckPresent();
        // The identifier and IsBootCodeRunning both follow boot_loader, so a successful download
        // switches both answers together.
        return boot_loader ? boot_id : app_id;
    }
    void GetFirmwareVersion(vexo_usbdev::FirmwareVersion& v) override { v.Parts = {1, 3, 4, 0}; }
    bool IsBootCodeRunning() override {
        CheckPresent();
        return boot_loader;
    }
    // Both download paths end here. The attempt is recorded before it can fail, so the size of
    // downloads is the attempt's number: with 99 failures pending, the fifth call throws "attempt
    // 5 failed". A failed attempt leaves boot_loader and gone as they were, so the next one meets
    // the same controller.
    void Download(std::string what) {
        downloads.push_back(std::move(what));
        if (failing_downloads > 0) {
            --failing_downloads;
            throw std::runtime_error("attempt " + std::to_string(downloads.size()) + " failed");
        }
        if (!refuse_jump) boot_loader = false;
        if (leaves_bus) gone = true;
    }
    void DownloadFromFile(std::string path) override { Download("file:" + path); }
    void DownloadFromResource(const void*, std::size_t) override { Download("resource"); }
    std::optional<std::string> FindInFilesystemAndGetPath(DeviceType) override { return file; }
    std::optional<std::tuple<std::size_t, const void*>> FindInResourcesAndGetData(DeviceType) override {
        // Static, because the returned pointer has to stay valid after this call. The content does
        // not matter here: DownloadFromResource ignores both its arguments.
        static const unsigned char image[4] = {'C', 'Y', 0, 0};
        if (!resource) return std::nullopt;
        return std::tuple<std::size_t, const void*>{sizeof image, image};
    }

    // All four getters hand out this same object, so the state changed by a download is seen
    // through every interface. They capture this: the device must outlive the locator and must not
    // be moved. ReconnectAfterDownload stays empty unless a test assigns it.
    Inspector::Locator Locator() {
        return Inspector::Locator{
            [this]() -> vexo_usbdev::IDeviceInfo& { return *this; },
            [this]() -> vexo_usbdev::IFirmwareInfo& { return *this; },
            [this]() -> vexo_usbdev::IBootlOps& { return *this; },
            [this]() -> vexo_usbdev::IFirmwareImageProvider& { return *this; },
            {},
        };
    }
};

// Short pauses keep the tests with five failing attempts fast; the default delays are used only by
// the test that measures them.
constexpr Inspector::Delays kQuick{1, 1};

// Turns the outcome into text for comparison. If nothing is thrown, the marker in parentheses
// matches no expected message, so an unexpected success fails the test with a readable difference.
std::string FailureOf(FakeDevice& device) {
    auto locator = device.Locator();
    try {
        Inspector::Inspect(locator, kQuick);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(identified)";
}

struct RevisionCase {
    const char* id;
    const char* revision;
    // Otherwise the numeric value of the expected DeviceType.
    int type;  // 0: not supported
};

class Revisions : public ::testing::TestWithParam<RevisionCase> {};

TEST_P(Revisions, MapToTheirTypeInTheirFamilyOnly) {
    const RevisionCase c = GetParam();
    // Each row runs from both starting states, with a fresh device each time, because Download
    // changes the fake.
    for (bool boot : {false, true}) {
        FakeDevice device;
        device.revision = c.revision;
        device.app_id = c.id;
        // For example "BNDK" becomes "BNDK BL", the identifier the boot loader of the same family
        // reports.
        device.boot_id = std::string(c.id) + " BL";
        device.boot_loader = boot;
        SCOPED_TRACE(boot ? "from the boot loader" : "application running");
        if (c.type == 0) {
            EXPECT_EQ(FailureOf(device), "Device hw revision is not supported");
            // An unknown revision fails before anything is written to the controller.
            EXPECT_TRUE(device.downloads.empty());
        } else {
            auto locator = device.Locator();
            EXPECT_EQ(static_cast<int>(Inspector::Inspect(locator, kQuick)), c.type);
            // From the boot loader the first download succeeds, so there is exactly one; a running
            // application is never replaced.
            EXPECT_EQ(device.downloads.size(), boot ? 1u : 0u);
        }
    }
}

// Revisions are compared as exact text: "3.02" is type 5, while "3.2" and the empty string are
// refused. "2.01" is type 3 for KOLP and unsupported for BNDK.
INSTANTIATE_TEST_SUITE_P(
    AllRows, Revisions,
    ::testing::Values(RevisionCase{"BNDK", "2.02", 1}, RevisionCase{"BNDK", "2.03", 1}, RevisionCase{"BNDK", "3.00", 2},
                      RevisionCase{"BNDK", "3.01", 4}, RevisionCase{"BNDK", "3.02", 5}, RevisionCase{"BNDK", "3.03", 6},
                      RevisionCase{"KOLP", "2.01", 3}, RevisionCase{"KOLP", "2.10", 7}, RevisionCase{"KOLP", "2.11", 8},
                      // The table follows the identifier, not the revision.
                      RevisionCase{"KOLP", "3.00", 0}, RevisionCase{"BNDK", "2.01", 0}, RevisionCase{"BNDK", "3.04", 0},
                      RevisionCase{"KOLP", "2.12", 0}, RevisionCase{"BNDK", "3.2", 0}, RevisionCase{"BNDK", "", 0}));

TEST(Inspector, UnknownIdentifiersAreRefusedWithTheirLogLine) {
    struct Case {
        bool boot;
        const char* id;
        const char* message;
        const char* log;
    };
    // Near misses: a trailing space, the wrong case, and valid identifiers reported in the wrong
    // state, such as "BNDK BL" while the application runs. An identifier counts only together with
    // what IsBootCodeRunning answers.
    for (const Case c : {Case{false, "BNDK ", "Unknown device with application firmware running",
                              "Found unknown device with application firmware running."},
                         Case{false, "bndk", "Unknown device with application firmware running",
                              "Found unknown device with application firmware running."},
                         Case{false, "BNDK BL", "Unknown device with application firmware running",
                              "Found unknown device with application firmware running."},
                         Case{true, "BNDK", "Unknown device with bootloader running",
                              "Found unknown device with bootloader running."},
                         Case{true, "XYZW BL", "Unknown device with bootloader running",
                              "Found unknown device with bootloader running."}}) {
        SCOPED_TRACE(c.id);
        vexo_test::LogCapture log;
        FakeDevice device;
        device.boot_loader = c.boot;
        // Both identifiers get the same text, so GetFirmwareId returns it whichever state c.boot
        // selects.
        device.app_id = c.id;
        device.boot_id = c.id;
        EXPECT_EQ(FailureOf(device), c.message);
        EXPECT_TRUE(log.Has(vexo::log::kVerbosityError, c.log));
        EXPECT_TRUE(device.downloads.empty());
    }
}

TEST(Inspector, SuperSpeedIsRequiredBeforeTheRevisionIsLookedAt) {
    FakeDevice slow;
    slow.super_speed = false;
    EXPECT_EQ(FailureOf(slow), "Device not enumerated as a super speed device");

    FakeDevice slow_unknown;
    slow_unknown.super_speed = false;
    // This revision is unsupported too, so the message shows which check comes first when both
    // would fail.
    slow_unknown.revision = "9.99";
    EXPECT_EQ(FailureOf(slow_unknown), "Device not enumerated as a super speed device");

    // Also after a successful download.
    FakeDevice slow_boot;
    slow_boot.super_speed = false;
    slow_boot.boot_loader = true;
    // The boot-loader path has another order: an unsupported revision stops it before the
    // download, as the Revisions test shows, but the speed is judged only afterwards. Hence the
    // one download recorded here.
    EXPECT_EQ(FailureOf(slow_boot), "Device not enumerated as a super speed device");
    EXPECT_EQ(slow_boot.downloads.size(), 1u);
}

TEST(Inspector, LogsTheBootLoaderLineOrTheApplicationLine) {
    {
        vexo_test::LogCapture log;
        FakeDevice device;
        device.boot_loader = true;
        device.boot_id = "KOLP BL";
        device.app_id = "KOLP";
        device.revision = "2.11";
        device.serial = "K7";
        auto locator = device.Locator();
        EXPECT_EQ(Inspector::Inspect(locator, kQuick), DeviceType::kolp_v2_1_1);
        // The version comes from the parts 1, 3, 4, 0 that GetFirmwareVersion fills in; only the
        // boot-loader line carries it.
        EXPECT_TRUE(log.Has(vexo::log::kVerbosityInfo, "Found KOLP v2.11 s/n:K7 bootloader v1.3.4.0"));
        // This text is the beginning of the line above, so the check relies on Has comparing whole
        // lines rather than searching within them.
        EXPECT_FALSE(log.Has(vexo::log::kVerbosityInfo, "Found KOLP v2.11 s/n:K7"));
    }
    {
        vexo_test::LogCapture log;
        FakeDevice device;
        device.serial = "B5";
        auto locator = device.Locator();
        EXPECT_EQ(Inspector::Inspect(locator, kQuick), DeviceType::brindak_v3_2);
        EXPECT_TRUE(log.Has(vexo::log::kVerbosityInfo, "Found Brindak v3.02 s/n:B5"));
    }
}

TEST(Inspector, DownloadAttemptsAndImageChoice) {
    {
        // Four failures, then success: five attempts from the file, the library image untouched.
        FakeDevice device;
        device.boot_loader = true;
        device.file = "/work/dir/cyfxbndk_v3_2.img";
        device.failing_downloads = 4;
        auto locator = device.Locator();
        EXPECT_EQ(Inspector::Inspect(locator, kQuick), DeviceType::brindak_v3_2);
        // Each also holds for an empty list, so the count below is needed to prove that the
        // attempts took place.
        EXPECT_THAT(device.downloads, ::testing::Each(std::string("file:/work/dir/cyfxbndk_v3_2.img")));
        EXPECT_EQ(device.downloads.size(), 5u);
    }
    {
        // A file failing five times is not replaced by the image; the fifth failure is reported.
        FakeDevice device;
        device.boot_loader = true;
        device.file = "/x.img";
        // Any number from 5 up would do: it only has to outlast the attempts the inspector makes.
        device.failing_downloads = 99;
        EXPECT_EQ(FailureOf(device), "attempt 5 failed");
        EXPECT_EQ(device.downloads.size(), 5u);
    }
    {
        FakeDevice device;
        device.boot_loader = true;
        device.failing_downloads = 99;
        // No separate count is needed: the number in the message is the length of downloads, so
        // five attempts were made, all from the resource image.
        EXPECT_EQ(FailureOf(device), "attempt 5 failed");
        EXPECT_THAT(device.downloads, ::testing::Each(std::string("resource")));
    }
    {
        FakeDevice device;
        device.boot_loader = true;
        // With neither a file nor a resource there is nothing to send, so the inspector fails
        // without a single attempt.
        device.resource = false;
        EXPECT_EQ(FailureOf(device), "Application firmware is missing");
        EXPECT_TRUE(device.downloads.empty());
    }
    {
        FakeDevice device;
        device.boot_loader = true;
        // The download itself succeeds but the controller stays in the boot loader, so the error
        // comes from the check after the download and not from an attempt.
        device.refuse_jump = true;
        EXPECT_EQ(FailureOf(device), "Device still running bootloader");
    }
}

TEST(Inspector, WaitsBetweenAttemptsWithTheDefaultDelays) {
    FakeDevice device;
    device.boot_loader = true;
    device.failing_downloads = 99;
    auto locator = device.Locator();
    // A steady clock, because a change of the system time during the pauses would distort the
    // measured span.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(Inspector::Inspect(locator), std::runtime_error);
    // Four 100 ms pauses between five attempts (a lower bound only: sleeps never end early).
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
}

TEST(Inspector, FollowsAControllerThatLeavesTheBusAfterTheDownload) {
    FakeDevice device;
    device.boot_loader = true;
    device.leaves_bus = true;
    {
        auto locator = device.Locator();
        // Without a reconnect callback the old connection is queried again after the download, and
        // CheckPresent throws.
        EXPECT_THROW(Inspector::Inspect(locator, kQuick), std::runtime_error);
    }
    // The first run left the fake with the application running and off the bus. Both flags must be
    // put back: without boot_loader there would be no download and so no reconnect to count, and
    // with gone still set the first query would throw.
    device.boot_loader = true;
    device.gone = false;
    int reconnects = 0;
    auto locator = device.Locator();
    // Stands in for reopening the device. leaves_bus is still on, so the download sets gone again
    // and the inspector succeeds only if it calls this before its next query.
    locator.ReconnectAfterDownload = [&] {
        ++reconnects;
        device.gone = false;
    };
    EXPECT_EQ(Inspector::Inspect(locator, kQuick), DeviceType::brindak_v3_2);
    EXPECT_EQ(reconnects, 1);
}

TEST(Inspector, EmptyGetterIsABadFunctionCall) {
    FakeDevice device;
    auto locator = device.Locator();
    // Assigning null empties the std::function, and calling an empty one throws
    // std::bad_function_call. The application is running here, so the getter is used even when no
    // download is due, and the exception reaches the caller unchanged.
    locator.GetBootlOps = nullptr;
    EXPECT_THROW(Inspector::Inspect(locator, kQuick), std::bad_function_call);
}

}  // namespace

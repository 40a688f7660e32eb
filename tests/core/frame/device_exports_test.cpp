// Enumerating, opening and closing through the transport's context factory.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "context_fixture.hpp"
#include "fake_services.hpp"
#include "test_kit/log_capture.hpp"
#include "test_factory.hpp"
#include "vexo/acquisition.h"
#include "vexo/device_context.h"
#include "vexo/enumeration.h"
#include "vexo_log/log.hpp"
#include "vexo_sdkcpp/handles.hpp"

namespace {

using kit::ContextTest;
using kit::Factory;
using testing::ElementsAre;

// Starts from -1, so an export that returned 0 without writing its output would be noticed by the
// callers, which expect 0 or 1.
int IsOpened(vexo_ctx_t* ctx) {
    int opened = -1;
    EXPECT_EQ(vexo_dev_is_opened(ctx, &opened), 0);
    return opened;
}

class LocatorTest : public ContextTest, public testing::WithParamInterface<const char*> {};

// The prefix must match from the first character, in lower case and with its second colon:
// "usb:sn" lacks that colon, " usb:sn:1" starts with a space, and "usb:xx:1" has an unknown middle
// part.
INSTANTIATE_TEST_SUITE_P(Refused, LocatorTest,
                         testing::Values("usb:xx:1", "", "usb:sn", "USB:SN:1", "usb:IX:0", " usb:sn:1"));

// The refusal comes before the transport factory is asked, so nothing gets attached, and the close
// at the end answers -2 as on a fresh context.
TEST_P(LocatorTest, OtherFormsAreRefusedWithTheLocatorQuoted) {
    EXPECT_EQ(vexo_dev_open(ctx, GetParam()), -3);
    EXPECT_EQ(LastError(), std::string("Invalid device locator \"") + GetParam() + "\"");
    EXPECT_EQ(Factory().create_context_calls, 0) << "nothing is created for a refused locator";
    EXPECT_EQ(IsOpened(ctx), 0);
    EXPECT_EQ(vexo_dev_close(ctx), -2);
}

TEST_F(ContextTest, BothLocatorFormsReachTheTransportUnchanged) {
    // The first two have nothing after the prefix and are still accepted; what an empty serial or
    // index means is left to the transport.
    for (const char* locator : {"usb:sn:", "usb:ix:", "usb:sn:ABC123", "usb:ix:0"}) {
        SCOPED_TRACE(locator);
        ASSERT_EQ(vexo_dev_open(ctx, locator), 0) << LastError();
        ASSERT_TRUE(Factory().last_getters.has_value());
        EXPECT_EQ(Factory().last_getters->GetLocator(), locator);
        EXPECT_EQ(Factory().last_device->script.CallCount("DevOpen"), 1u);
        // Needed in each round, because a second open on a context with an attached connection is
        // refused with -2.
        ASSERT_EQ(vexo_dev_close(ctx), 0);
    }
}

TEST_F(ContextTest, TheGettersOwnTheLocatorAndHandOutTheContextsTables) {
    std::string locator = "usb:sn:TEMPORARY";
    ASSERT_EQ(vexo_dev_open(ctx, locator.c_str()), 0);
    // Overwrites the caller's characters with the same length, so the string keeps its buffer.
    // Getters that had stored only a pointer or a view would now read a row of x.
    locator.assign(locator.size(), 'x');
    EXPECT_EQ(Factory().last_getters->GetLocator(), "usb:sn:TEMPORARY");
    // Addresses are compared, not contents: the transport must see the context's own tables, so
    // that later registrations reach it.
    EXPECT_EQ(&Factory().last_getters->GetAcquisitionCallbackProvider(),
              static_cast<vexo_sdkcpp::IAcquisitionCallbackProvider*>(&vexo::GetCAcqDataCallbacksObject(*ctx)));
    EXPECT_EQ(&Factory().last_getters->GetMonitorCallbackProvider(),
              static_cast<vexo_sdkcpp::IMonitorCallbackProvider*>(&vexo::GetCMonitorEventCallbacksObject(*ctx)));
}

TEST_F(ContextTest, OpenLogsTheBanner) {
    // The capture must exist before the open, or the banner line would be missed.
    vexo_test::LogCapture log;
    ASSERT_EQ(vexo_dev_open(ctx, "usb:ix:0"), 0);
    EXPECT_THAT(log.Messages(vexo::log::kVerbosityInfo), testing::Contains("Kestralon SDK v0.2.1"));
}

TEST_F(ContextTest, SecondOpenIsRefusedAfterSuccessAndAfterAFailedDevOpen) {
    OpenDevice();
    EXPECT_EQ(vexo_dev_open(ctx, "usb:sn:OTHER"), -2);
    EXPECT_EQ(LastError(), "Device is already opened");
    // A device is attached at this point, so -2 would be the answer if the argument were checked
    // later.
    EXPECT_EQ(vexo_dev_open(ctx, nullptr), -5) << "the argument check comes first";
    EXPECT_EQ(LastError(), "Argument \"device_locator_\" is null pointer");
    ASSERT_EQ(vexo_dev_close(ctx), 0);

    // The hook sets up the fake device made by the next open, so DevOpen throws after the
    // transport context already exists.
    Factory().prepare_device = [](kit::FakeDevice& d) {
        d.script.Throws("DevOpen", std::runtime_error("Firmware download failed"));
    };
    EXPECT_EQ(vexo_dev_open(ctx, "usb:sn:1"), -1);
    EXPECT_EQ(LastError(), "Firmware download failed");
    EXPECT_EQ(Factory().devices_alive, 1) << "a failed DevOpen keeps the connection attached";
    // The caller has to close before trying again, even though the first open reported a failure.
    // Enumeration below is blocked for the same reason.
    EXPECT_EQ(vexo_dev_open(ctx, "usb:sn:1"), -2);
    EXPECT_EQ(LastError(), "Device is already opened");
    int count = 0;
    EXPECT_EQ(vexo_dev_enumerate(ctx, nullptr, nullptr, &count), -2);
    EXPECT_EQ(LastError(), "Cannot enumerate when device is opened");
}

TEST_F(ContextTest, FailureToCreateTheTransportContextAttachesNothing) {
    // Here the factory itself throws, so there is no connection to keep. This differs from a
    // failed DevOpen, after which a close is required.
    Factory().make_context = []() -> std::unique_ptr<vexo_sdkcpp::IContext> {
        throw std::runtime_error("libusb_init failed");
    };
    EXPECT_EQ(vexo_dev_open(ctx, "usb:sn:1"), -1);
    EXPECT_EQ(LastError(), "libusb_init failed");
    EXPECT_EQ(IsOpened(ctx), 0);
    EXPECT_EQ(vexo_dev_close(ctx), -2);
    EXPECT_EQ(LastError(), "Device not yet opened");
}

TEST_F(ContextTest, CloseAndIsOpenedOnAFreshContext) {
    EXPECT_EQ(vexo_dev_close(ctx), -2);
    EXPECT_EQ(LastError(), "Device not yet opened");
    // The value 9 shows that the export really writes 0 when nothing is attached.
    int opened = 9;
    EXPECT_EQ(vexo_dev_is_opened(ctx, &opened), 0);
    EXPECT_EQ(opened, 0);
    // The successful call cleared the text that the failed close had left.
    EXPECT_EQ(LastError(), "");
    EXPECT_EQ(vexo_dev_is_opened(ctx, nullptr), -5);
    EXPECT_EQ(LastError(), "Argument \"opened_\" is null pointer");
}

TEST_F(ContextTest, IsOpenedAsksTheAttachedConnection) {
    kit::FakeDevice& device = OpenDevice();
    // The connection stays attached through both checks, so the answer comes from IsDevOpened and
    // not from the mere presence of a connection.
    device.script.Returns("IsDevOpened", true);
    EXPECT_EQ(IsOpened(ctx), 1);
    device.script.Returns("IsDevOpened", false);
    EXPECT_EQ(IsOpened(ctx), 0);
}

TEST_F(ContextTest, CloseDetachesOnlyWhenDevCloseReturnsOrNoDeviceIsOpen) {
    kit::FakeDevice& device = OpenDevice();
    // This answer decides the outcome: when DevClose throws while the device still reports open,
    // the error is passed on and the connection is kept.
    device.script.Returns("IsDevOpened", true);
    device.script.Throws("DevClose", std::runtime_error("LIBUSB_ERROR_IO"));
    EXPECT_EQ(vexo_dev_close(ctx), -1);
    EXPECT_EQ(LastError(), "LIBUSB_ERROR_IO");
    EXPECT_EQ(Factory().devices_alive, 1) << "an open device stays attached for another try";
    EXPECT_EQ(IsOpened(ctx), 1);

    // Takes the scripted failure away, so the second close goes through and releases the device.
    device.script.Reset("DevClose");
    EXPECT_EQ(vexo_dev_close(ctx), 0);
    EXPECT_EQ(Factory().devices_alive, 0);
    EXPECT_EQ(IsOpened(ctx), 0);
}

// A failed open can leave a connection without a device whose DevClose then fails; the
// context must not stay stuck with it, whatever the close throws.
class CloseAfterFailedOpenTest : public ContextTest, public testing::WithParamInterface<std::function<void()>> {};

// One standard exception and one plain int; the int can only be caught by a handler for every
// type.
INSTANTIATE_TEST_SUITE_P(CloseFailures, CloseAfterFailedOpenTest,
                         testing::Values([] { throw std::bad_variant_access(); }, [] { throw 3; }));

TEST_P(CloseAfterFailedOpenTest, CloseReleasesAConnectionLeftWithoutADevice) {
    Factory().prepare_device = [](kit::FakeDevice& d) {
        d.script.Throws("DevOpen", std::runtime_error("No device matches the locator"));
        d.script.ThrowsWith("DevClose", GetParam());
        // The one difference from the test above that matters: with no device open, the failure of
        // DevClose is dropped and the connection is released.
        d.script.Returns("IsDevOpened", false);
    };
    ASSERT_EQ(vexo_dev_open(ctx, "usb:sn:MISSING"), -1);
    ASSERT_EQ(Factory().devices_alive, 1);

    EXPECT_EQ(vexo_dev_close(ctx), 0);
    EXPECT_EQ(LastError(), "");
    EXPECT_EQ(Factory().devices_alive, 0) << "the transport context was released";

    int count = -1;
    // Enumeration is refused while a connection is attached, so 0 here confirms the release from
    // the caller's side.
    EXPECT_EQ(vexo_dev_enumerate(ctx, nullptr, nullptr, &count), 0);
    EXPECT_EQ(count, 0);
    // Without clearing the hook, the next device would get the same failing script.
    Factory().prepare_device = nullptr;
    EXPECT_EQ(vexo_dev_open(ctx, "usb:sn:PRESENT"), 0) << LastError();
}

// The user's enumeration function, collecting what each handle carries.
struct Listing {
    std::vector<std::string> serials;
    std::vector<VexoEnumeration*> handles;
};

// Runs once per device. The serial is copied into a string, so the listing does not depend on the
// handle after the call.
void Collect(vexo_enum_t* e, void* user_data) {
    auto* listing = static_cast<Listing*>(user_data);
    listing->handles.push_back(e);
    listing->serials.emplace_back(vexo::GetImplementation(*e)->GetSerial());
    EXPECT_EQ(e->last_error.Text(), "") << "every handle starts with an empty text";
    // Leaves a text behind on purpose: if the next device were given the same handle, the check
    // above would find it and fail.
    e->last_error.Store(std::make_exception_ptr(std::runtime_error("left on this handle")));
}

std::shared_ptr<kit::FakeEnumerationData> Device(const char* serial) {
    auto d = std::make_shared<kit::FakeEnumerationData>();
    d->script.Returns("GetSerial", std::string(serial));
    return d;
}

TEST_F(ContextTest, EnumerateReportsEachDeviceThenTheCount) {
    Factory().enum_devices = {Device("A1"), Device("B2"), Device("C3")};
    Listing listing;
    int count = -1;
    ASSERT_EQ(vexo_dev_enumerate(ctx, Collect, &listing, &count), 0) << LastError();
    EXPECT_EQ(count, 3);
    EXPECT_THAT(listing.serials, ElementsAre("A1", "B2", "C3"));
    EXPECT_EQ(Factory().enum_contexts_alive, 0) << "the enumeration context ends with the call";
    EXPECT_EQ(IsOpened(ctx), 0) << "enumeration attaches nothing";

    // The function is optional but the count is not; the same three devices are counted when
    // nobody is called.
    count = -1;
    EXPECT_EQ(vexo_dev_enumerate(ctx, nullptr, nullptr, &count), 0) << "without a function: counted only";
    EXPECT_EQ(count, 3);
}

TEST_F(ContextTest, EnumerateWithoutDevicesCallsNothing) {
    Listing listing;
    int count = -1;
    ASSERT_EQ(vexo_dev_enumerate(ctx, Collect, &listing, &count), 0);
    // The count is written as 0 and not left at -1, so no devices is a success and not an error.
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(listing.serials.empty());
}

TEST_F(ContextTest, EnumerateIsRefusedWithADeviceAttached) {
    OpenDevice();
    Factory().enum_devices = {Device("A1")};
    Listing listing;
    // The values 77 here and 55 in the listing failure test show that a failing call leaves the
    // caller's count alone.
    int count = 77;
    EXPECT_EQ(vexo_dev_enumerate(ctx, Collect, &listing, &count), -2);
    EXPECT_EQ(LastError(), "Cannot enumerate when device is opened");
    EXPECT_EQ(count, 77);
    EXPECT_TRUE(listing.serials.empty());
    // The refusal comes before an enumeration context is made.
    EXPECT_EQ(Factory().create_enum_context_calls, 0);
}

TEST_F(ContextTest, NullCountIsRefusedBeforeAnyUsbAccess) {
    EXPECT_EQ(vexo_dev_enumerate(ctx, Collect, nullptr, nullptr), -5);
    EXPECT_EQ(LastError(), "Argument \"devicecount_\" is null pointer");
    OpenDevice();
    EXPECT_EQ(vexo_dev_enumerate(ctx, Collect, nullptr, nullptr), -5) << "before the device test too";
    EXPECT_EQ(Factory().create_enum_context_calls, 0);
}

TEST_F(ContextTest, AListingFailureKeepsTheCountAndEndsTheEnumerationContext) {
    Factory().enum_devices = {Device("A1"), Device("B2"), Device("C3")};
    // Two devices are reported and then the listing throws, so the user has already seen A1 and B2
    // when the call returns -1. The count is written only after a complete listing.
    Factory().enum_fail_after = 2;
    Listing listing;
    int count = 55;
    EXPECT_EQ(vexo_dev_enumerate(ctx, Collect, &listing, &count), -1);
    EXPECT_EQ(LastError(), "USB listing failed");
    EXPECT_EQ(count, 55);
    EXPECT_THAT(listing.serials, ElementsAre("A1", "B2"));
    EXPECT_EQ(Factory().enum_contexts_alive, 0);
}

}  // namespace

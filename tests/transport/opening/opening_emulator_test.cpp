// Opening detectors end to end against the emulator: the eight revisions through the C
// interface (application firmware running, and from the boot loader with the download), the
// refusals with their messages, a controller that re-enumerates after the download, and the
// transport context's interface lookup and family objects.
#include <chrono>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_model.hpp"
#include "vexo/device_context.h"
#include "vexo_cyusb/bulk_streams.hpp"
#include "vexo_sdkcpp/connection.hpp"
#include "vexo_sdkcpp/enumeration.hpp"
#include "vexo_sdkcpp/exceptions.hpp"
#include "vexo_usbdev/identification_impl.hpp"

namespace opening_test {
namespace {

// Checks device opening from two sides: OpeningThroughC calls the vexo_dev functions through
// CContext, while TransportContext works on vexo_cyusb::Context directly. The tests attach
// emulated devices with edited profiles, open them by serial or index, then compare the context's
// answers with what the emulator saw: controller state, open handles and claimed interfaces. Log()
// is shared between the tests and the device models and guarded by its mutex; LastCreated reads
// from it which type an open produced. CContext closes an open device before deleting its context,
// so a test that stops halfway still releases it.
struct CContext {
    vexo_ctx_t* ctx = vexo_ctx_new();
    ~CContext() {
        int opened = 0;
        if (vexo_dev_is_opened(ctx, &opened) == 0 && opened) vexo_dev_close(ctx);
        vexo_ctx_delete(ctx);
    }
    // Copies the text, so the result does not depend on how long the context keeps its own. A
    // failed query and a null text both give an empty string; the call stands first in the
    // condition because it fills text.
    std::string LastError() const {
        const char* text = nullptr;
        return vexo_ctx_get_last_error(ctx, &text) == 0 && text ? text : "";
    }
    int Opened() const {
        // Starts at -1 so that a query that fails without writing cannot pass for closed (0) or
        // open (1).
        int opened = -1;
        EXPECT_EQ(vexo_dev_is_opened(ctx, &opened), 0);
        return opened;
    }
};

// Takes the log's mutex itself, so call it without holding that lock. With nothing created yet it
// returns a value-initialised DeviceType instead of reading the back of an empty container.
DeviceType LastCreated() {
    std::lock_guard lock(Log().mutex);
    return Log().created.empty() ? DeviceType{} : Log().created.back();
}

using OpeningThroughC = EmulatedDetector;

TEST_F(OpeningThroughC, EveryRevisionOpensIsIdentifiedAndClosesFromApplicationAndBootLoader) {
    // The whole set is attached before the first open, so the serial lookup has to choose among
    // sixteen devices, two of each type.
    for (DeviceType type : kAllTypes) {
        const int t = static_cast<int>(type);
        Attach(t, "APP" + std::to_string(t));
        Attach(t, "BL" + std::to_string(t), [](vexo_emu::DeviceProfile& s) { s.boot_loader = true; });
    }
    for (DeviceType type : kAllTypes) {
        const int t = static_cast<int>(type);
        for (const std::string& serial : {"APP" + std::to_string(t), "BL" + std::to_string(t)}) {
            SCOPED_TRACE(serial);
            CContext c;
            ASSERT_EQ(vexo_dev_open(c.ctx, ("usb:sn:" + serial).c_str()), 0) << c.LastError();
            EXPECT_EQ(LastCreated(), type);
            EXPECT_EQ(c.Opened(), 1);
            EXPECT_EQ(vexo_dev_close(c.ctx), 0) << c.LastError();
            EXPECT_EQ(c.Opened(), 0);
        }
    }
    // Taken after the loop because LastCreated locks the same mutex. Eight types with two devices
    // each give 16 models; equal created, initialised and destroyed counts show that none was left
    // behind.
    std::lock_guard lock(Log().mutex);
    EXPECT_EQ(Log().created.size(), 16u);
    EXPECT_EQ(Log().initialised, 16);
    EXPECT_EQ(Log().destroyed, 16);
    for (std::size_t i = 0; i < emulator_->DeviceCount(); ++i) {
        // This covers the BL devices too: opening took them out of the boot loader, and closing
        // did not send them back.
        EXPECT_EQ(emulator_->At(i).State(), vexo_emu::ControllerState::kApplication);
        EXPECT_TRUE(emulator_->At(i).WaitForOpenHandles(0, 5s)) << emulator_->At(i).Serial();
    }
}

TEST_F(OpeningThroughC, ByIndexSecondOpenRefusedAndOpenAgainAfterClose) {
    vexo_emu::Device& device = Attach(7, "K7");
    CContext c;
    // Indexes start at 0, so with one device attached index 1 is the first out of range. The close
    // after this refusal still succeeds, and the same context is then used to open index 0.
    EXPECT_NE(vexo_dev_open(c.ctx, "usb:ix:1"), 0);
    EXPECT_THAT(c.LastError(), ::testing::HasSubstr("index 1"));
    ASSERT_EQ(vexo_dev_close(c.ctx), 0) << c.LastError();

    ASSERT_EQ(vexo_dev_open(c.ctx, "usb:ix:0"), 0) << c.LastError();
    EXPECT_EQ(LastCreated(), DeviceType::kolp_v2_1_0);
    // The refused second open must leave the first untouched: the context still reports open, and
    // one interface stays claimed.
    EXPECT_NE(vexo_dev_open(c.ctx, "usb:ix:0"), 0);
    EXPECT_EQ(c.LastError(), "Device is already opened");
    EXPECT_EQ(c.Opened(), 1);
    EXPECT_EQ(device.ClaimedInterfaces(), 1u);

    ASSERT_EQ(vexo_dev_close(c.ctx), 0);
    EXPECT_TRUE(device.WaitForOpenHandles(0, 5s));
    ASSERT_EQ(vexo_dev_open(c.ctx, "usb:sn:K7"), 0) << c.LastError();
    EXPECT_EQ(c.Opened(), 1);
    ASSERT_EQ(vexo_dev_close(c.ctx), 0);
}

// One row of the refusal table: edit changes the profile of the device being attached, and message
// is compared whole with the context's last error.
struct Refusal {
    const char* name;
    std::function<void(vexo_emu::DeviceProfile&)> edit;
    const char* message;  // "" : any failure
};

TEST_F(OpeningThroughC, RefusalsCarryTheirMessagesAndLeaveTheContextClosable) {
    const Refusal cases[] = {
        {"unknown revision", [](vexo_emu::DeviceProfile& s) { s.board_revision = 0x0304; },
         "Device hw revision is not supported"},
        {"unknown revision in boot loader",
         [](vexo_emu::DeviceProfile& s) {
             // Overrides the revision and type that the loop's Attach(5, ...) starts from, so the
             // unsupported revision has to be noticed on the boot loader path as well.
             s.board_revision = 0x0212;
             s.device_type = 8;
             s.boot_loader = true;
         },
         "Device hw revision is not supported"},
        {"high-speed link", [](vexo_emu::DeviceProfile& s) { s.speed = 480; },
         "Device not enumerated as a super speed device"},
        {"high-speed link after download",
         [](vexo_emu::DeviceProfile& s) {
             s.speed = 480;
             s.boot_loader = true;
         },
         "Device not enumerated as a super speed device"},
    };
    int n = 0;
    for (const Refusal& r : cases) {
        SCOPED_TRACE(r.name);
        // Devices of earlier rows stay attached, so the serials R0 to R3 keep the locator from
        // matching a previous row's device.
        const std::string serial = "R" + std::to_string(n++);
        Attach(5, serial, r.edit);
        CContext c;
        EXPECT_NE(vexo_dev_open(c.ctx, ("usb:sn:" + serial).c_str()), 0);
        EXPECT_EQ(c.LastError(), r.message);
        EXPECT_EQ(vexo_dev_close(c.ctx), 0) << c.LastError();
    }
    std::lock_guard lock(Log().mutex);
    // An empty list means the refusals came before a device model was created.
    EXPECT_TRUE(Log().created.empty());
}

TEST_F(OpeningThroughC, BootLoaderThatWillNotLeaveIsRefusedAndOpensOnceItLeaves) {
    vexo_emu::Device& device = Attach(2, "STUCK", [](vexo_emu::DeviceProfile& s) { s.boot_loader = true; });
    device.RefuseJump(true);
    CContext c;
    EXPECT_NE(vexo_dev_open(c.ctx, "usb:sn:STUCK"), 0);
    EXPECT_EQ(c.LastError(), "Device still running bootloader");
    EXPECT_EQ(device.State(), vexo_emu::ControllerState::kBootLoader);
    EXPECT_EQ(vexo_dev_close(c.ctx), 0) << c.LastError();
    // A failed open has to give its handles back too; the retry below uses the same context and
    // device.
    EXPECT_TRUE(device.WaitForOpenHandles(0, 5s));
    // Once the controller lets go, the same detector opens.
    device.RefuseJump(false);
    ASSERT_EQ(vexo_dev_open(c.ctx, "usb:sn:STUCK"), 0) << c.LastError();
    EXPECT_EQ(LastCreated(), DeviceType::brindak_v3_0);
}

TEST_F(OpeningThroughC, ControllerThatReenumeratesAfterTheDownloadIsFoundAgainByItsPort) {
    vexo_emu::Device& first = Attach(6, "RE", [](vexo_emu::DeviceProfile& s) {
        s.boot_loader = true;
        s.reenumerate_after_download = true;
        // Three seconds off the bus leave time to attach the second detector once the polling loop
        // below sees the first one go.
        s.reattach_delay = 3s;
    });
    CContext c;
    // Runs on its own thread because the test must act while the open is in progress. The future
    // is declared after c and so destroyed before it: if an assertion leaves the test early, its
    // destructor waits for the open to end before the context is deleted.
    auto open = std::async(std::launch::async, [&] { return vexo_dev_open(c.ctx, "usb:sn:RE"); });
    // While the controller is off the bus another detector arrives, of the same type and serial
    // on another port: a newer device than the one being opened, and one the locator matches,
    // but not the controller that left.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (first.IsPlugged()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the controller never left the bus";
        std::this_thread::sleep_for(5ms);
    }
    vexo_emu::Device& other = Attach(6, "RE");
    ASSERT_EQ(vexo_test::GetWithin(open, 60s, "vexo_dev_open"), 0) << c.LastError();
    EXPECT_EQ(LastCreated(), DeviceType::brindak_v3_3);
    // The controller that left keeps its entry in the emulator, so the three are first, other and
    // the reattached one. The search below goes by address, since serial and type cannot tell
    // first from other.
    ASSERT_TRUE(emulator_->WaitForDeviceCount(3, 10s));
    vexo_emu::Device* again = nullptr;
    for (std::size_t i = 0; i < emulator_->DeviceCount(); ++i) {
        vexo_emu::Device& d = emulator_->At(i);
        if (&d != &first && &d != &other) again = &d;
    }
    ASSERT_NE(again, nullptr);
    // The port is what ties the new entry to the controller that left; the other detector, which
    // matches the locator equally well, must end up with no handles and no claims.
    EXPECT_EQ(again->Profile().ports, first.Profile().ports);
    EXPECT_EQ(again->State(), vexo_emu::ControllerState::kApplication);
    EXPECT_EQ(again->ClaimedInterfaces(), 1u);
    EXPECT_EQ(other.OpenHandles(), 0u);
    EXPECT_EQ(other.ClaimedInterfaces(), 0u);
    EXPECT_EQ(c.Opened(), 1);
    EXPECT_EQ(vexo_dev_close(c.ctx), 0);
}

using TransportContext = EmulatedDetector;

TEST_F(TransportContext, FreshContextAnswersNotOpenedWithoutTouchingTheBus) {
    vexo_emu::Device& device = Attach(5, "F1");
    vexo_cyusb::Context context(vexo_cyusb::ContextFactoryGetters{
        [] { return std::string("usb:sn:F1"); },
        [this]() -> vexo_sdkcpp::IAcquisitionCallbackProvider& { return callbacks_; },
        [this]() -> vexo_sdkcpp::IMonitorCallbackProvider& { return callbacks_; }},
        vexo_usbdev::LibraryDeviceModels());
    EXPECT_FALSE(context.IsDevOpened());
    // An empty control log and zero handles show that neither the construction nor IsDevOpened
    // talked to the device.
    EXPECT_TRUE(device.ControlLog().empty());
    EXPECT_EQ(device.OpenHandles(), 0u);
    // Calling an empty std::function throws bad_function_call, so the constructor itself must call
    // at least one getter; a missing one shows up here and not at the first open.
    EXPECT_THROW(vexo_cyusb::Context(vexo_cyusb::ContextFactoryGetters{}, vexo_usbdev::LibraryDeviceModels()),
                 std::bad_function_call);
}

TEST_F(TransportContext, InterfaceLookupModelFirstThenTheContextsOwn) {
    Attach(5, "I1");
    vexo_cyusb::Context& context = Open("usb:sn:I1");
    auto* connection = context.GetInterfaceImpl(typeid(vexo_sdkcpp::IConnectionManager));
    // The lookup returns a base pointer, so the cast checks that the object really implements the
    // requested interface.
    auto* manager = dynamic_cast<vexo_sdkcpp::IConnectionManager*>(connection);
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->Identity(), "cyusb_context");
    EXPECT_TRUE(manager->IsDevOpened());
    auto* traits = context.GetInterfaceImpl(typeid(vexo_sdkcpp::IUnitTraits));
    ASSERT_NE(traits, nullptr);
    EXPECT_EQ(traits->Identity(), "cyusb_unit_traits");
    EXPECT_THAT([&] { context.GetInterfaceImpl(typeid(int)); },
                ::testing::ThrowsMessage<vexo_sdkcpp::exception::UnsupportedInterface>(
                    ::testing::StrEq("Cannot query interface")));

    // A model that answers an interface hides the context's own answer for it.
    struct ModelTraits : vexo_sdkcpp::IServiceBase {
        std::string Identity() const override { return "model"; }
    };
    // Static, so that the captureless lambda can name it and its address stays valid while Log()
    // holds that lambda.
    static ModelTraits model_traits;
    {
        std::lock_guard lock(Log().mutex);
        Log().answer = [](const std::type_info& t) -> vexo_sdkcpp::IServiceBase* {
            // Null means the model has no answer, and the lookup falls back to the context's own
            // object.
            return t == typeid(vexo_sdkcpp::IUnitTraits) ? &model_traits : nullptr;
        };
    }
    // The same query returned the context's own object earlier in this test, so the model is asked
    // at lookup time and the earlier result is not kept.
    EXPECT_EQ(context.GetInterfaceImpl(typeid(vexo_sdkcpp::IUnitTraits)), &model_traits);
    // The comparison is by exact type: IUsbUnitTraits is not IUnitTraits, so the model returns
    // null here and the context answers.
    EXPECT_EQ(context.GetInterfaceImpl(typeid(vexo_sdkcpp::IUsbUnitTraits))->Identity(), "cyusb_unit_traits");
}

TEST_F(TransportContext, FamilyGettersFollowTheFamilyAndDieWithTheClose) {
    Attach(4, "B4");
    vexo_cyusb::Context& first = Open("usb:sn:B4");
    LibraryGetters getters = Getters();
    EXPECT_NO_THROW(getters.GetBndkDataStream());
    EXPECT_NO_THROW(getters.GetGenericItems());
    EXPECT_NO_THROW(getters.GetAxi());
    // A getter of the other family is an empty function, so calling it throws bad_function_call.
    EXPECT_THROW(getters.GetKolpItems(), std::bad_function_call);
    EXPECT_THROW(getters.GetKolpDataStream(), std::bad_function_call);
    EXPECT_THROW(getters.GetMonitorPipe(), std::bad_function_call);
    first.DevClose();
    // After the close the getter can still be called but its object is gone; bad_any_cast tells
    // this apart from the wrong-family case above.
    EXPECT_THROW(getters.GetBndkDataStream(), std::bad_any_cast);
    EXPECT_EQ(first.GetCyContext(), nullptr);
    // Destroys the object behind first, which must not be used from here on.
    context_.reset();

    Attach(3, "K3");
    Open("usb:sn:K3");
    LibraryGetters kolp = Getters();
    EXPECT_NO_THROW(kolp.GetKolpItems());
    EXPECT_NO_THROW(kolp.GetKolpDataStream());
    EXPECT_NO_THROW(kolp.GetMonitorPipe());
    EXPECT_THROW(kolp.GetBndkDataStream(), std::bad_function_call);
}

TEST_F(TransportContext, MissingBulkOutOpensAndFailsAtItsFirstUse) {
    vexo_emu::Device& device = Attach(8, "NOOUT", [](vexo_emu::DeviceProfile& s) {
        // Leaves two IN endpoints (the top bit, 0x80, of a USB endpoint address marks IN), so
        // there is nothing at 0x01 to write to.
        s.endpoints = std::vector<vexo_emu::EndpointProfile>{
            {.address = 0x81, .kind = vexo_emu::TransferKind::kBulk, .max_packet_size = 1024, .max_burst = 15},
            {.address = 0x82, .kind = vexo_emu::TransferKind::kInterrupt, .max_packet_size = 64,
             .bytes_per_interval = 64, .interval = 1}};
    });
    vexo_cyusb::Context& context = Open("usb:sn:NOOUT");
    EXPECT_TRUE(context.IsDevOpened());
    unsigned char out[16] = {}, in[16] = {};
    // Opening did not look for the bulk OUT endpoint, so its absence surfaces at this first write,
    // with the address in the message.
    EXPECT_THAT([&] { Getters().GetKolpDataStream().TpxSendReceivePixelConfiguration(out, 16, nullptr, in, 16, nullptr); },
                ::testing::ThrowsMessage<std::runtime_error>(::testing::StrEq("Bulk endpoint 0x01 not found")));
    device.Unplug();
    EXPECT_FALSE(context.IsDevOpened());
}

}  // namespace
}  // namespace opening_test

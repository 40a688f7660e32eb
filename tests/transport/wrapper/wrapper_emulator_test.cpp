// The libusb wrapper against emulated detectors: discovery, control, interrupt and bulk
// transfers, failures and cancellation, and the FX3 boot download.
#include <gtest/gtest.h>

#include <libusb.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cywrapper/cywrapper.hpp"
#include "test_buffer.hpp"
#include "test_kit/time_limit.hpp"
#include "vexo_emu/emulator.hpp"
#include "vexo_firmware/placeholder.hpp"

namespace {

using namespace std::chrono_literals;
using cywrapper::cyusb::Context;
using Device = cywrapper::cyusb::Device;
using vexo_test::TestBuffer;

// Every wait of these tests is bounded: a hang fails the test instead of stalling the run.
constexpr auto kWait = 5s;

using vexo_test::GetWithin;

// The emulator learns of a closed handle from umockdev a little after the close.
bool HandlesSettleAt(const vexo_emu::Device& device, std::size_t count) {
    // Polls every 5 ms until the count is exactly right. The count is read before the clock, so
    // one that already matches returns true without sleeping, and a wrong one costs the full 5 s
    // before the answer is false.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (device.OpenHandles() != count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Sets only the type and the serial number. Every other field keeps the emulator's default, and a
// test that needs something else changes the returned profile before attaching it.
vexo_emu::DeviceProfile Profile(int type, std::string serial) {
    vexo_emu::DeviceProfile profile;
    profile.device_type = type;
    profile.serial = std::move(serial);
    return profile;
}

// Each test gets an emulator of its own. Tests attach devices first and then open them through the
// shared Context, either as local Device objects, which close at the end of their scope, or
// through OpenClaimed, which keeps them open until TearDown.
class WrapperOnEmulator : public ::testing::Test {
protected:
    void SetUp() override { emulator_ = std::make_unique<vexo_emu::Emulator>(); }
    void TearDown() override {
        // Handles first, then the libusb context, then the emulated devices.
        devices_.clear();
        // This drops only the fixture's reference. Local devices of the test body are already gone
        // by now, because the body returns before TearDown runs.
        context_.reset();
        emulator_.reset();
    }

    vexo_emu::Device& Attach(const vexo_emu::DeviceProfile& profile) { return emulator_->Attach(profile); }

    // Creates the Context on first use, so a test can attach its devices before libusb is started.
    // Later calls return the same one, and a test that never calls this runs without it.
    std::shared_ptr<Context>& Ctx() {
        if (!context_) context_ = std::make_shared<Context>();
        return context_;
    }

    // The returned reference stays valid until TearDown: the Device lives on the heap, so a
    // growing vector moves only the pointers.
    Device& OpenClaimed(const std::string& locator) {
        devices_.push_back(std::make_unique<Device>(cywrapper::Open(Ctx(), locator)));
        Device& d = *devices_.back();
        // libusb wants the interface claimed before any transfer on its bulk or interrupt
        // endpoints. A failed claim is recorded, but the test goes on and the reference is still
        // returned.
        EXPECT_EQ(libusb_claim_interface(d.Handle(), 0), 0);
        return d;
    }

    // The members are declared so that their destruction in reverse order would also close the
    // devices before the Context and the Context before the emulator, the same order as in
    // TearDown.
    std::unique_ptr<vexo_emu::Emulator> emulator_;
    std::shared_ptr<Context> context_;
    std::vector<std::unique_ptr<Device>> devices_;
};

// --- discovery -------------------------------------------------------------------------

TEST_F(WrapperOnEmulator, LocatorsOpenTheRightDeviceAndReportFailures) {
    auto& a = Attach(Profile(5, "SN-A"));
    auto& b = Attach(Profile(5, "SN-B"));
    auto& anonymous = Attach(Profile(1, ""));
    vexo_emu::DeviceProfile foreign = Profile(5, "SN-F");
    // Only the vendor differs from a detector. The serial number SN-F is a valid one, so its
    // failed lookup further down shows that the vendor is checked and not just the text.
    foreign.vendor_id = 0x1234;
    auto& other = Attach(foreign);

    {
        // The inner scope ends the life of this Device, so the handle count of `b` has to go from
        // 1 back to 0 after the closing brace.
        Device d = cywrapper::Open(Ctx(), "usb:sn:SN-B");
        EXPECT_EQ(cywrapper::SerialNumber(d), "SN-B");
        EXPECT_TRUE(HandlesSettleAt(b, 1));
        // Candidates tried before the match were closed again.
        EXPECT_TRUE(HandlesSettleAt(a, 0));
        EXPECT_TRUE(HandlesSettleAt(anonymous, 0));
    }
    EXPECT_TRUE(HandlesSettleAt(b, 0));

    // Indices walk the detectors only (the foreign device is not counted).
    std::multiset<std::string> by_index;
    // Nothing is assumed about which index reaches which detector. The multiset compares without
    // order but keeps duplicates, so one detector reached through two indices would show. Each
    // device is closed again before the next index is tried.
    for (int i = 0; i < 3; ++i) {
        Device d = cywrapper::Open(Ctx(), fmt::format("usb:ix:{}", i));
        by_index.insert(cywrapper::SerialNumber(d));
    }
    EXPECT_EQ(by_index, (std::multiset<std::string>{"", "SN-A", "SN-B"}));

    struct Case {
        const char* locator;
        const char* message;
    };
    // Two kinds of failure are told apart: text that cannot be parsed and a lookup that finds
    // nothing. With three detectors the valid indices are 0 to 2, so 3 parses but finds none,
    // while 99999999999 is beyond 32 bits and must be refused as text instead of wrapping to a
    // small index. The "usb" prefix is case-sensitive.
    const Case failures[] = {
        {"usb:ix:", "Invalid locator index"},
        {"usb:ix:-1", "Invalid locator index"},
        {"usb:ix:1x", "Invalid locator index"},
        {"usb:ix:99999999999", "Invalid locator index"},
        {"usb:ix:3", "Failed to open device with index 3"},
        {"usb:sn:", "Invalid locator sn"},
        {"usb:sn:ABC", "Failed to open device with sn ABC"},
        {"usb:sn:SN-F", "Failed to open device with sn SN-F"},
        {"USB:sn:ABC", "Invalid device locator"},
        {"usb:xx:1", "Invalid device locator"},
        {"usb", "Invalid device locator"},
    };
    for (const Case& c : failures) {
        SCOPED_TRACE(c.locator);
        try {
            cywrapper::Open(Ctx(), c.locator);
            // ADD_FAILURE records the failure without throwing, so the handler below does not see
            // it and the remaining locators are still tried.
            ADD_FAILURE() << "opened";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // The failed lookups may have opened candidates on the way. None may stay open, and that
    // includes the foreign device.
    for (auto* dev : {&a, &b, &anonymous, &other}) EXPECT_TRUE(HandlesSettleAt(*dev, 0)) << dev->Serial();
}

TEST_F(WrapperOnEmulator, UnopenableDetectorCountsForIndicesButIsNotEnumerated) {
    auto& a = Attach(Profile(5, "SN-A"));
    vexo_emu::DeviceProfile locked = Profile(5, "SN-L");
    // The device is present on the bus, but opening it fails. Enumerate has to pass over it
    // silently, whereas an index that lands on it has to report the failure.
    locked.openable = false;
    Attach(locked);
    auto& c = Attach(Profile(7, "SN-C"));

    std::vector<std::string> seen;
    cywrapper::Enumerate(Ctx(), [&](Device& d) { seen.push_back(cywrapper::SerialNumber(d)); });
    EXPECT_EQ(std::multiset<std::string>(seen.begin(), seen.end()), (std::multiset<std::string>{"SN-A", "SN-C"}));
    EXPECT_TRUE(HandlesSettleAt(a, 0));
    EXPECT_TRUE(HandlesSettleAt(c, 0));

    // The order of the devices is not assumed, so the test does not name the failing index. It
    // requires that exactly one of the three fails and that the other two reach the two openable
    // detectors.
    int failures = 0;
    std::set<std::string> opened;
    for (int i = 0; i < 3; ++i) {
        try {
            Device d = cywrapper::Open(Ctx(), fmt::format("usb:ix:{}", i));
            opened.insert(cywrapper::SerialNumber(d));
        } catch (const std::runtime_error& e) {
            // The message is the same as for an index past the end, so a caller cannot tell the
            // two cases apart by the text.
            EXPECT_EQ(std::string(e.what()), fmt::format("Failed to open device with index {}", i));
            ++failures;
        }
    }
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(opened, (std::set<std::string>{"SN-A", "SN-C"}));
}

TEST_F(WrapperOnEmulator, EnumerationEndsWhenTheCallbackKeepsADevice) {
    Attach(Profile(5, "SN-1"));
    Attach(Profile(5, "SN-2"));
    Attach(Profile(5, "SN-3"));
    // Declared outside the callback, so the device moved into it outlives the enumeration and its
    // handle stays open for the checks below.
    Device kept;
    int calls = 0;
    cywrapper::Enumerate(Ctx(), [&](Device& d) {
        ++calls;
        // Taking the device over is the signal to stop: after this move Enumerate must not offer
        // the other two detectors, which is why one call is expected.
        kept = std::move(d);
    });
    EXPECT_EQ(calls, 1);
    // An ASSERT, because reading the serial number below needs an open handle.
    ASSERT_TRUE(kept.HasHandle());
    const std::string serial = cywrapper::SerialNumber(kept);
    for (std::size_t i = 0; i < emulator_->DeviceCount(); ++i) {
        vexo_emu::Device& emu = emulator_->At(i);
        // Which of the three was offered first does not matter. The one whose serial number was
        // kept holds one handle, and the others must have none, whether they were never opened or
        // were closed again.
        EXPECT_TRUE(HandlesSettleAt(emu, emu.Serial() == serial ? 1 : 0)) << emu.Serial();
    }
}

TEST_F(WrapperOnEmulator, DescriptorTextsSpeedAndInstancePath) {
    vexo_emu::DeviceProfile profile = Profile(5, "INFO-1");
    // Bus 3 with the port chain 1, 4 must come out as "3-1.4" in the instance path. The device
    // number is assigned by the emulator, so the expected text takes it from there.
    profile.bus = 3;
    profile.ports = {1, 4};
    // The version is binary-coded decimal: the high byte 0x03 gives "3" and the low byte 0x20
    // gives "20", so the text is "3.20".
    profile.bcd_usb = 0x0320;
    auto& emu = Attach(profile);
    vexo_emu::DeviceProfile slow = Profile(3, "SLOW-1");
    // 480 Mbit/s is USB 2 high speed. The two speed queries must exclude each other, so both are
    // checked on both devices.
    slow.speed = 480;
    Attach(slow);

    Device d = cywrapper::Open(Ctx(), "usb:sn:INFO-1");
    EXPECT_EQ(cywrapper::VendorId(d), vexo_emu::DetectorVendorId());
    EXPECT_EQ(cywrapper::ProductId(d), vexo_emu::DetectorProductId());
    EXPECT_EQ(cywrapper::Manufacturer(d), "Vexo");
    EXPECT_EQ(cywrapper::Product(d), "Brindak");
    EXPECT_EQ(cywrapper::DeviceVersion(d), "3.02");
    EXPECT_EQ(cywrapper::UsbVersion(d), "3.20");
    EXPECT_TRUE(cywrapper::IsSuperSpeed(d));
    EXPECT_FALSE(cywrapper::IsHighSpeed(d));
    EXPECT_EQ(cywrapper::InstancePath(d), fmt::format("usb 3-1.4, device number {}", emu.Address()));

    Device s = cywrapper::Open(Ctx(), "usb:sn:SLOW-1");
    EXPECT_TRUE(cywrapper::IsHighSpeed(s));
    EXPECT_FALSE(cywrapper::IsSuperSpeed(s));
    EXPECT_EQ(cywrapper::DeviceVersion(s), "2.01");
    // No companion descriptor on a USB 2 link: the packet size is wMaxPacketSize alone.
    EXPECT_EQ(cywrapper::MaxPacketSize(cywrapper::BulkOutEndPointOf(s, 0x01)), 512);
}

TEST_F(WrapperOnEmulator, EndpointMakersCheckKindAndDescriptorValues) {
    Attach(Profile(5, "EP-1"));
    Device& d = OpenClaimed("usb:sn:EP-1");
    // On a SuperSpeed link the device descriptor gives the size for endpoint 0 as an exponent: 2^9
    // = 512.
    EXPECT_EQ(cywrapper::MaxPacketSize(cywrapper::ControlEndPoint0Of(d)), 512u);
    auto in = cywrapper::BulkInEndPointOf(d, 0x81);
    // The size counts a whole burst and not one packet: 1024 bytes times 15 packets (a burst value
    // of 14 means 14 more after the first) is 15360. Buffers and byte counts in the bulk tests
    // build on this number.
    EXPECT_EQ(cywrapper::MaxPacketSize(in), 15360);
    EXPECT_EQ(cywrapper::EndPointAddress(in), 0x81);

    struct Case {
        std::function<void()> make;
        const char* message;
    };
    // Bit 7 of an endpoint address marks the IN direction, so 0x81 fails the OUT maker although it
    // is a bulk endpoint, and fails the interrupt maker because of its kind. The address in the
    // message has two upper-case hex digits, as in 0x0A.
    const Case wrong[] = {
        {[&] { cywrapper::BulkOutEndPointOf(d, 0x81); }, "EndPoint 0x81 is not a BULK OUT endpoint"},
        {[&] { cywrapper::InterruptInEndPointOf(d, 0x81); }, "EndPoint 0x81 is not an INTERRUPT IN endpoint"},
        {[&] { cywrapper::BulkOutEndPointOf(d, 0x0A); }, "EndPoint 0x0A is not a BULK OUT endpoint"},
        {[&] { cywrapper::InterruptOutEndPointOf(d, 0x02); }, "EndPoint 0x02 is not an INTERRUPT OUT endpoint"},
    };
    for (const Case& c : wrong) {
        try {
            c.make();
            ADD_FAILURE() << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // Despite its name this is the IN endpoint 0x81. ReadPipe accepts its direction, so the two
    // calls below fail on the packet count alone, and WritePipe has to refuse it.
    auto out_ep = cywrapper::BulkInEndPointOf(d, 0x81);
    TestBuffer buffer;
    // No packets per transfer: refused before any buffer is asked for.
    EXPECT_THROW(cywrapper::ReadPipe(out_ep, buffer, 0, 4, 100), std::invalid_argument);
    // The same refusal on the blocking path, chosen by a queue depth of 0. The call above takes
    // the queued path with a depth of 4.
    EXPECT_THROW(cywrapper::ReadPipe(out_ep, buffer, 0, 0, 100), std::invalid_argument);
    EXPECT_EQ(buffer.Gets(), 0);
    try {
        cywrapper::WritePipe(out_ep, buffer, 1, 1, 100);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Not a BULK OUT endpoint");
    }
}

TEST_F(WrapperOnEmulator, DevicesWithUnusableDescriptorValuesAreRefused) {
    vexo_emu::DeviceProfile ep0 = Profile(5, "BAD-EP0");
    ep0.max_packet_size0 = 16;  // 2^16 would not even fit the field it is used in
    Attach(ep0);

    vexo_emu::DeviceProfile bulk = Profile(5, "BAD-BULK");
    // The packet size is 0 here, so even a burst of 15 packets would carry 0 × 15 = 0 bytes, and
    // no transfer length could be derived from it.
    bulk.endpoints = std::vector<vexo_emu::EndpointProfile>{{0x81, vexo_emu::TransferKind::kBulk, 0, 14, 0, 0}};
    Attach(bulk);

    vexo_emu::DeviceProfile intr = Profile(3, "BAD-INTR");
    // Only the interrupt endpoint of this device is unusable. The bulk endpoint 0x81 keeps 1024 ×
    // 15 = 15360 bytes and must still open at the end of the test, so the refusal concerns one
    // endpoint and not the device.
    intr.endpoints = std::vector<vexo_emu::EndpointProfile>{
        {0x81, vexo_emu::TransferKind::kBulk, 1024, 14, 0, 0},
        {0x01, vexo_emu::TransferKind::kBulk, 1024, 14, 0, 0},
        {0x82, vexo_emu::TransferKind::kInterrupt, 64, 0, 0, 1}};
    Attach(intr);

    // Opening succeeds for all three devices. The descriptor values are checked only when an
    // endpoint is made, which also needs no claimed interface.
    Device a = cywrapper::Open(Ctx(), "usb:sn:BAD-EP0");
    EXPECT_THROW(cywrapper::ControlEndPoint0Of(a), std::runtime_error);
    Device b = cywrapper::Open(Ctx(), "usb:sn:BAD-BULK");
    EXPECT_THROW(cywrapper::BulkInEndPointOf(b, 0x81), std::runtime_error);
    Device c = cywrapper::Open(Ctx(), "usb:sn:BAD-INTR");
    EXPECT_THROW(cywrapper::InterruptInEndPointOf(c, 0x82), std::runtime_error);
    EXPECT_EQ(cywrapper::MaxPacketSize(cywrapper::BulkInEndPointOf(c, 0x81)), 15360);
}

// --- control and interrupt transfers ----------------------------------------------------

TEST_F(WrapperOnEmulator, ControlTransferResults) {
    auto& emu = Attach(Profile(5, "CTL-1"));
    emu.SetVendorHandler([](const vexo_emu::SetupPacket& setup, std::span<const std::uint8_t>)
                             -> std::optional<vexo_emu::ControlReply> {
        if (setup.request == 0x42) return vexo_emu::ControlReply::Data({1, 2, 3, 4});
        // Request 0x43 is acknowledged with or without data, so it serves both the zero-length
        // call and the one that sends three bytes.
        if (setup.request == 0x43) return vexo_emu::ControlReply::Ack();
        if (setup.request == 0x45) return vexo_emu::ControlReply::Data(std::vector<std::uint8_t>(4096, 0x5A));
        return std::nullopt;
    });
    Device& d = OpenClaimed("usb:sn:CTL-1");
    auto ep0 = cywrapper::ControlEndPoint0Of(d);
    using namespace cywrapper::setup_packet;
    // Value and index stay 0 in every call. Bit 7 of the type sets the direction: 0xC0 reads into
    // `data`, 0x40 sends it. Calls that are meant to time out pass 100 ms in place of the default
    // second.
    auto xfer = [&](uint8_t type, uint8_t req, unsigned char* data, uint16_t len, unsigned timeout = 1000) {
        return cywrapper::ControlTransfer(ep0, RequestType{type}, Request{req}, Value{0}, Index{0}, data,
                                          Length{len}, timeout);
    };

    unsigned char in[4];
    // The filler 0xEE appears in none of the answers, so a byte the transfer did not write remains
    // recognisable.
    std::fill(std::begin(in), std::end(in), 0xEE);
    EXPECT_EQ(xfer(0xC0, 0x42, in, 4), 4);
    EXPECT_EQ(std::vector<unsigned char>(in, in + 4), (std::vector<unsigned char>{1, 2, 3, 4}));

    // One answer is cut to two bytes. The call must return 2 and leave the last two bytes of the
    // buffer at 0xEE.
    emu.ShortReply({.request = 0x42}, 2, 1);
    std::fill(std::begin(in), std::end(in), 0xEE);
    EXPECT_EQ(xfer(0xC0, 0x42, in, 4), 2);
    EXPECT_EQ(std::vector<unsigned char>(in, in + 4), (std::vector<unsigned char>{1, 2, 0xEE, 0xEE}));

    // A completed request without data returns 1, because its byte count would be 0 and could not
    // be told from the 0 that a stall returns further down.
    EXPECT_EQ(xfer(0x40, 0x43, nullptr, 0), 1);
    unsigned char out[3] = {7, 8, 9};
    EXPECT_EQ(xfer(0x40, 0x43, out, 3), 3);
    const auto log = emu.ControlLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().setup.request, 0x43);
    EXPECT_EQ(log.back().out_data, (std::vector<std::uint8_t>{7, 8, 9}));

    std::vector<unsigned char> big(4096);
    // The answer spans 4096 / 512 = 8 packets of endpoint 0. Checking the last byte shows that the
    // final packet arrived too.
    EXPECT_EQ(xfer(0xC0, 0x45, big.data(), 4096), 4096);
    EXPECT_EQ(big[4095], 0x5A);

    emu.StallRequest({.request = 0x42}, 1);
    // A stalled control request is reported by the return value 0 and not by an exception, unlike
    // a stalled bulk endpoint. The next request goes through without any reset in between.
    EXPECT_EQ(xfer(0xC0, 0x42, in, 4), 0);

    // The device never answers: with data the bytes that arrived are returned, without data
    // the time-out is a failure and not the "1" of a completed request.
    emu.NoReply({.request = 0x42}, 1, {9, 9});
    // Cleared first, so the 9 found afterwards must come from the unanswered request and not from
    // an earlier answer.
    std::fill(std::begin(in), std::end(in), 0);
    EXPECT_EQ(xfer(0xC0, 0x42, in, 4, 100), 2);
    EXPECT_EQ(in[0], 9);
    emu.NoReply({.request = 0x43}, 1);
    try {
        xfer(0x40, 0x43, nullptr, 0, 100);
        ADD_FAILURE() << "a timed-out zero-length request reported success";
    } catch (const cywrapper::cyusb::XferTimeout& e) {
        EXPECT_EQ(e.GetErrorCode(), LIBUSB_ERROR_TIMEOUT);
    }
    // The endpoint is usable again afterwards.
    EXPECT_EQ(xfer(0xC0, 0x42, in, 4), 4);
}

TEST_F(WrapperOnEmulator, AbortingTheControlEndpointEndsAWaitingRequest) {
    auto& emu = Attach(Profile(5, "CTL-2"));
    emu.NoReply({.request = 0x46});
    Device& d = OpenClaimed("usb:sn:CTL-2");
    auto ep0 = cywrapper::ControlEndPoint0Of(d);
    using namespace cywrapper::setup_packet;
    // The request's time-out of 30 s is far beyond the 5 s wait, so only the abort can end it in
    // time. The future is declared after the endpoint and is therefore destroyed first, which
    // joins the thread while the endpoint still exists.
    auto pending = std::async(std::launch::async, [&] {
        unsigned char data[4];
        return cywrapper::ControlTransfer(ep0, RequestType{0xC0}, Request{0x46}, Value{0}, Index{0}, data,
                                          Length{4}, 30000);
    });
    // Abort once the device holds the request unanswered: the emulator cannot discard a
    // request in the instant its answer is being prepared.
    auto held = [&] {
        // Both conditions are needed: the log shows that this very request reached the device, and
        // the pending count shows that it is still waiting there.
        bool seen = false;
        for (const auto& r : emu.ControlLog()) seen |= r.setup.request == 0x46;
        return seen && emu.PendingTransfers(0) == 1;
    };
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!held() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // The wait above also ends at its deadline without a result. This check then stops the test
    // instead of aborting an endpoint that has nothing in flight.
    ASSERT_TRUE(ep0.IsTransferInFlight());
    ep0.Abort();
    EXPECT_THROW(GetWithin(pending, kWait), cywrapper::cyusb::XferCancelled);
}

TEST_F(WrapperOnEmulator, InterruptReadKeepsPartialBytesOnTimeout) {
    auto& emu = Attach(Profile(3, "INT-1"));
    Device& d = OpenClaimed("usb:sn:INT-1");
    auto ep = cywrapper::InterruptInEndPointOf(d, 0x82);

    emu.PushIn(0x82, {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}});
    unsigned char buf[10] = {};
    EXPECT_EQ(cywrapper::InterruptRead(ep, buf, 10, 1000), 10);
    EXPECT_EQ(buf[9], 10);

    std::fill(std::begin(buf), std::end(buf), 0);
    // With the flag set the three bytes arrive but do not complete the transfer, so the read runs
    // into its 200 ms time-out holding a partial result. The exception must report 3 of 10 bytes.
    emu.PushIn(0x82, {{0xA1, 0xA2, 0xA3}, true});
    try {
        cywrapper::InterruptRead(ep, buf, 10, 200);
        ADD_FAILURE() << "no time-out";
    } catch (const cywrapper::cyusb::XferTimeout& e) {
        EXPECT_EQ(e.GetErrorCode(), LIBUSB_ERROR_TIMEOUT);
        EXPECT_EQ(e.BytesRequested(), 10);
        EXPECT_EQ(e.BytesTransferred(), 3);
    }
    // The fourth byte must still be 0: the bytes that arrived are in the caller's buffer and
    // nothing was written past them.
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 4), (std::vector<unsigned char>{0xA1, 0xA2, 0xA3, 0}));
}

// --- bulk transfers ---------------------------------------------------------------------

std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed) {
    // Byte i is seed + 7i modulo 256, so seed 3 gives 3, 10, 17 and so on. As 7 is odd, the
    // sequence repeats only after 256 bytes, and two different seeds differ at every position, so
    // swapped or shifted chunks do not compare equal.
    std::vector<std::uint8_t> v(size);
    for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
    return v;
}

TEST_F(WrapperOnEmulator, QueuedReadRefillsTransfersAsTheyComplete) {
    auto& emu = Attach(Profile(5, "BLK-1"));
    Device& d = OpenClaimed("usb:sn:BLK-1");
    auto ep = cywrapper::BulkInEndPointOf(d, 0x81);
    const int size = cywrapper::MaxPacketSize(ep);
    TestBuffer buffer;
    buffer.KeepData(true);

    // One packet unit per transfer, four transfers queued, 5 s for each. The reading runs on its
    // own thread because the call blocks until the stream ends, and this thread has to feed the
    // device meanwhile.
    auto reading = std::async(std::launch::async, [&] { return cywrapper::ReadPipe(ep, buffer, 1, 4, 5000); });
    // Feeding starts only when all four transfers are waiting at the device, which makes the
    // buffer counts at the end exact.
    ASSERT_TRUE(emu.WaitForPendingTransfers(0x81, 4, kWait));
    for (int i = 0; i < 10; ++i) emu.PushIn(0x81, {Pattern(static_cast<std::size_t>(size), static_cast<std::uint8_t>(i))});
    emu.PushIn(0x81, {{}});  // the device ends the reading with a zero-length transfer

    EXPECT_EQ(GetWithin(reading, kWait), 10LL * size);
    const auto chunks = buffer.Chunks();
    // An ASSERT, because the chunks are indexed below: ten full ones and the empty one that ended
    // the reading, which is committed as well.
    ASSERT_EQ(chunks.size(), 11u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(chunks[static_cast<std::size_t>(i)], Pattern(static_cast<std::size_t>(size), static_cast<std::uint8_t>(i)));
    EXPECT_TRUE(chunks[10].empty());
    // Four buffers at the start, one more for each full completion; the three still queued
    // behind the empty one come back without data.
    EXPECT_EQ(buffer.Gets(), 14);
    // The counts add up: 14 buffers handed out are 11 committed and 3 discarded.
    EXPECT_EQ(buffer.Discards(), 3);
    EXPECT_EQ(buffer.Outstanding(), 0u);
    EXPECT_EQ(buffer.DoubleReturns(), 0);
    // The provider is told once that the initial queue is out, not again for each of the ten
    // refills.
    EXPECT_EQ(buffer.SubmittedNotices(), 1);
    EXPECT_EQ(emu.PendingTransfers(0x81), 0u);
}

TEST_F(WrapperOnEmulator, QueuedReadEndsWhereTheProviderEnds) {
    auto& emu = Attach(Profile(5, "BLK-2"));
    Device& d = OpenClaimed("usb:sn:BLK-2");
    auto ep = cywrapper::BulkInEndPointOf(d, 0x81);
    const int size = cywrapper::MaxPacketSize(ep);
    // The device fills every request completely and never ends the stream, so only the provider
    // can end the reading.
    emu.SetInSource(0x81, [](std::span<std::uint8_t> b) -> std::optional<std::size_t> { return b.size(); });

    struct Case {
        const char* name;
        // The plan gets the zero-based number of the call and the size asked for. It returns the
        // size of the buffer to hand out, or -1 for a null buffer.
        TestBuffer::Plan plan;
        long long bytes;
        int gets;
    };
    // With 15360 bytes per buffer the short sixth one holds 15360 / 15 × 7 = 7168, which is 7
    // packets, and the total is 76800 + 7168 = 83968. It also ends the reading: `gets` is 6, so no
    // seventh buffer is asked for. A null buffer ends it too, but transfers already submitted
    // still count, here 2 × 15360 = 30720.
    const Case cases[] = {
        {"null at once", [](int, int) { return -1; }, 0, 1},
        // A short buffer is still a whole number of packets, or the stream would overflow it.
        {"short sixth buffer", [](int n, int s) { return n == 5 ? s / 15 * 7 : s; }, 5LL * size + size / 15 * 7, 6},
        {"null on the third call", [](int n, int s) { return n == 2 ? -1 : s; }, 2LL * size, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestBuffer buffer(c.plan);
        auto reading = std::async(std::launch::async, [&] { return cywrapper::ReadPipe(ep, buffer, 1, 4, 5000); });
        EXPECT_EQ(GetWithin(reading, kWait), c.bytes);
        EXPECT_EQ(buffer.Gets(), c.gets);
        EXPECT_EQ(buffer.Outstanding(), 0u);
        EXPECT_EQ(buffer.DoubleReturns(), 0);
    }
    EXPECT_EQ(emu.PendingTransfers(0x81), 0u);
}

TEST_F(WrapperOnEmulator, AbortPipeFromAnotherThreadCancelsTheReading) {
    auto& emu = Attach(Profile(5, "BLK-3"));
    Device& d = OpenClaimed("usb:sn:BLK-3");
    auto ep = cywrapper::BulkInEndPointOf(d, 0x81);
    const int size = cywrapper::MaxPacketSize(ep);
    TestBuffer buffer;

    auto reading = std::async(std::launch::async, [&] { return cywrapper::ReadPipe(ep, buffer, 1, 4, 30000); });
    ASSERT_TRUE(emu.WaitForPendingTransfers(0x81, 4, kWait));
    // This completion races with the abort that follows. It may be committed and refilled before
    // the cancellation or not, so the checks below compare counters with each other instead of
    // with fixed numbers.
    emu.PushIn(0x81, {Pattern(static_cast<std::size_t>(size), 1)});
    std::thread([&] { cywrapper::AbortPipe(ep); }).join();
    try {
        GetWithin(reading, kWait);
        ADD_FAILURE() << "the reading was not cancelled";
    } catch (const cywrapper::cyusb::XferCancelled& e) {
        // The four initial buffers are 4 × 15360 = 61440 bytes. A refill that slipped in before
        // the abort adds a fifth, hence "at least".
        EXPECT_GE(e.BytesRequested(), 4LL * size);
        EXPECT_EQ(e.BytesTransferred(), buffer.CommittedBytes());
    }
    EXPECT_EQ(buffer.Outstanding(), 0u);
    EXPECT_EQ(buffer.DoubleReturns(), 0);
    // Every buffer handed out came back exactly one way, with data or without.
    EXPECT_EQ(buffer.Gets(), buffer.Commits() + buffer.Discards());
    EXPECT_EQ(emu.PendingTransfers(0x81), 0u);
    // The engine is gone: aborting again does nothing.
    EXPECT_NO_THROW(cywrapper::AbortPipe(ep));
}

TEST_F(WrapperOnEmulator, AbortDuringSetupTakesEffect) {
    auto& emu = Attach(Profile(5, "BLK-4"));
    Device& d = OpenClaimed("usb:sn:BLK-4");
    auto ep = cywrapper::BulkInEndPointOf(d, 0x81);
    // Another thread aborts while the reading is still handing out its first buffers.
    TestBuffer buffer([&](int n, int size) {
        // The join keeps the second GetNext from returning until AbortPipe has returned. The abort
        // therefore lands when nothing is submitted yet, and it must neither be forgotten nor wait
        // for the reading, which is itself waiting here.
        if (n == 1) std::thread([&] { cywrapper::AbortPipe(ep); }).join();
        return size;
    });
    auto reading = std::async(std::launch::async, [&] { return cywrapper::ReadPipe(ep, buffer, 1, 4, 30000); });
    EXPECT_THROW(GetWithin(reading, kWait), cywrapper::cyusb::XferCancelled);
    // No data was offered and the abort came first, so each buffer must come back as discarded and
    // none as committed.
    EXPECT_EQ(buffer.Discards(), buffer.Gets());
    EXPECT_EQ(buffer.Outstanding(), 0u);
    EXPECT_EQ(emu.PendingTransfers(0x81), 0u);
}

// A provider call that throws ends the exchange: the caller gets that exception with its own
// text, and only once every transfer in flight has been cancelled and has completed, so that
// nothing completes into a provider or buffer that the caller is about to release. On the event
// thread the exception must not unwind into libusb at all.
TEST_F(WrapperOnEmulator, ProviderFailuresEndTheExchangeAfterEveryTransferCompleted) {
    auto& emu = Attach(Profile(5, "BLK-F"));
    Device& d = OpenClaimed("usb:sn:BLK-F");
    auto ep = cywrapper::BulkInEndPointOf(d, 0x81);
    using Call = TestBuffer::Call;
    // What the device does during a case: it leaves the reads waiting, fills them completely, or
    // answers each with half its size. This decides which provider calls are reached and on which
    // thread.
    enum class Sender { kQuiet, kFullPackets, kShortPackets };
    struct Case {
        const char* name;
        Call call;
        // Zero-based number of the call that throws. The first four GetNext calls (0 to 3) fill
        // the queue, so number 6 is the third refill.
        int n;
        Sender device;
    };
    const Case cases[] = {
        // The notice comes after the submission, on the caller's thread.
        {"submission notice, transfers waiting", Call::OnSubmitted, 0, Sender::kQuiet},
        {"submission notice, transfers completing", Call::OnSubmitted, 0, Sender::kFullPackets},
        // On the caller's thread before anything is submitted.
        {"second buffer while filling", Call::GetNext, 1, Sender::kQuiet},
        // On the event thread.
        {"third commit", Call::Commit, 2, Sender::kFullPackets},
        {"a refill", Call::GetNext, 6, Sender::kFullPackets},
        {"the question after a short transfer", Call::AbortRequested, 0, Sender::kShortPackets},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One device serves all the cases, so its source is set anew each time. Without a source
        // the reads stay pending.
        switch (c.device) {
            case Sender::kQuiet: emu.SetInSource(0x81, nullptr); break;
            case Sender::kFullPackets:
                emu.SetInSource(0x81, [](std::span<std::uint8_t> b) -> std::optional<std::size_t> { return b.size(); });
                break;
            case Sender::kShortPackets:
                emu.SetInSource(0x81, [](std::span<std::uint8_t> b) -> std::optional<std::size_t> { return b.size() / 2; });
                break;
        }
        auto buffer = std::make_unique<TestBuffer>();
        // The text contains the name of the case, so the comparison below proves that the caller
        // got this very exception and not a library error or one left from an earlier case.
        buffer->FailAt(c.call, c.n, std::string("provider refused: ") + c.name);
        // Long per-transfer time-outs: only the cancellation ends the waiting transfers in time.
        auto reading = std::async(std::launch::async, [&] { return cywrapper::ReadPipe(ep, *buffer, 1, 4, 30000); });
        try {
            GetWithin(reading, kWait);
            ADD_FAILURE() << "the failure did not end the exchange";
        } catch (const std::runtime_error& e) {
            // The text must arrive unchanged even if the call threw on the event thread, so the
            // exception has to be carried over to the thread that called ReadPipe.
            EXPECT_EQ(std::string(e.what()), std::string("provider refused: ") + c.name);
        }
        EXPECT_EQ(buffer->Outstanding(), 0u);
        EXPECT_EQ(buffer->DoubleReturns(), 0);
        EXPECT_EQ(buffer->Gets(), buffer->Commits() + buffer->Discards());
        EXPECT_EQ(emu.PendingTransfers(0x81), 0u);
        // Released at once, as a caller would: under AddressSanitizer a transfer that still
        // completed into it would be reported.
        buffer.reset();
    }
    // The endpoint works afterwards.
    emu.SetInSource(0x81, nullptr);
    // Ten bytes are less than a full transfer and end this reading without a zero-length one, so
    // its result is 10.
    emu.PushIn(0x81, {Pattern(10, 1)});
    TestBuffer after;
    auto again = std::async(std::launch::async, [&] { return cywrapper::ReadPipe(ep, after, 1, 4, 5000); });
    EXPECT_EQ(GetWithin(again, kWait), 10);
}

// A submission that fails after others went out, on the caller's thread (the initial queue)
// or on the event thread (a refill): the exchange fails with the submission's error, and only
// once the transfers already in flight were cancelled and have completed.
TEST_F(WrapperOnEmulator, FailedLaterSubmissionEndsTheExchangeAfterEveryTransferCompleted) {
    auto& emu = Attach(Profile(5, "BLK-S"));
    Device& d = OpenClaimed("usb:sn:BLK-S");
    auto ep = cywrapper::BulkInEndPointOf(d, 0x81);
    struct Case {
        const char* name;
        // Submissions accepted before one is refused. With 2, the third of the initial four fails
        // on the caller's thread. With 6, the four initial ones and two refills pass, and the
        // third refill fails on the event thread.
        int after;
        // Refills happen only when transfers complete, so the refill case needs a device that
        // sends. In the other case nothing completes by itself and the two accepted transfers must
        // be cancelled.
        bool streaming;
    };
    const Case cases[] = {
        {"third of the initial four", 2, false},
        {"a refill", 6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.streaming)
            emu.SetInSource(0x81, [](std::span<std::uint8_t> b) -> std::optional<std::size_t> { return b.size(); });
        else
            emu.SetInSource(0x81, nullptr);
        emu.RefuseSubmission(0x81, c.after, EIO);
        auto buffer = std::make_unique<TestBuffer>();
        // Long per-transfer time-outs: only the cancellation ends the waiting transfers in time.
        auto reading = std::async(std::launch::async, [&] { return cywrapper::ReadPipe(ep, *buffer, 1, 4, 30000); });
        try {
            GetWithin(reading, kWait);
            ADD_FAILURE() << "the failed submission did not end the exchange";
        } catch (const cywrapper::cyusb::Error& e) {
            // The EIO of the refused submission must reach the caller as LIBUSB_ERROR_IO. The
            // cancellation of the other transfers must not replace it with a "cancelled" error.
            EXPECT_EQ(e.GetErrorCode(), LIBUSB_ERROR_IO) << e.what();
        }
        EXPECT_EQ(buffer->Outstanding(), 0u);
        EXPECT_EQ(buffer->DoubleReturns(), 0);
        EXPECT_EQ(emu.PendingTransfers(0x81), 0u);
        buffer.reset();
    }
}

// A request that is no whole number of the endpoint's packets overflows when the device sends
// more than fits, as on a real host (the packet that only partly fits is lost), instead of the
// data being split quietly. Whole-packet requests, and data that fit, are not affected.
TEST_F(WrapperOnEmulator, PartPacketBulkRequestOverflowsWhenMoreComes) {
    auto& emu = Attach(Profile(5, "BLK-O"));
    Device& d = OpenClaimed("usb:sn:BLK-O");
    auto ep = cywrapper::BulkInEndPointOf(d, 0x81);
    // No byte count is negative, so -1 can share the `bytes` field with real results.
    constexpr long long kOverflow = -1;
    struct Case {
        const char* name;
        std::size_t chunk;  // 0: the device streams
        int request;
        long long bytes;    // or kOverflow
        long long rest;     // what the next whole-packet read finds
    };
    // The packets are 1024 bytes. A request of 1000 loses the first packet and leaves 3000 - 1024
    // = 1976 bytes. A request of 2560 takes two packets and has 512 bytes of room for the last
    // 952, so that packet is lost and nothing is left. A request of 2048 ends on a packet boundary
    // and leaves 952 for the next read.
    const Case cases[] = {
        {"chunk past a part-packet request", 3000, 1000, kOverflow, 3000 - 1024},
        {"chunk past two and a half packets", 3000, 2560, kOverflow, 0},
        {"stream into a part-packet request", 0, 1500, kOverflow, 0},
        {"chunk that fits a part-packet request", 700, 1000, 700, 0},
        {"chunk past a whole-packet request", 3000, 2048, 2048, 3000 - 2048},
        {"stream into whole packets", 0, 2048, 2048, 0},
    };
    // One request of `length` bytes through the library's blocking loop.
    const auto read = [&](int length, unsigned timeout) {
        // The provider hands out one buffer of the wanted length and then null, so the blocking
        // loop makes a single request.
        TestBuffer buffer([length](int n, int) { return n == 0 ? length : -1; });
        auto reading = std::async(std::launch::async, [&] { return cywrapper::ReadPipe(ep, buffer, 1, 0, timeout); });
        try {
            return GetWithin(reading, kWait);
        } catch (const cywrapper::cyusb::XferTimeout& e) {
            // For this helper a time-out is a result and not a failure: when the device has
            // nothing left, the follow-up read ends this way and yields the 0 bytes expected as
            // `rest`.
            return e.BytesTransferred();
        } catch (const cywrapper::cyusb::Error& e) {
            EXPECT_EQ(e.GetErrorCode(), LIBUSB_ERROR_OVERFLOW) << e.what();
            return kOverflow;
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.chunk == 0)
            emu.SetInSource(0x81, [](std::span<std::uint8_t> b) -> std::optional<std::size_t> { return b.size(); });
        else
            emu.PushIn(0x81, {Pattern(c.chunk, 7)});
        EXPECT_EQ(read(c.request, 5000), c.bytes);
        // The stream is stopped before the second read, so that read finds only what the first one
        // left behind.
        emu.SetInSource(0x81, nullptr);
        // 4096 is four whole packets and more than any remainder in the table, so this read cannot
        // overflow. It also empties the endpoint for the next case.
        EXPECT_EQ(read(4096, 300), c.rest);
    }
}

TEST_F(WrapperOnEmulator, StallCancelsTheTransfersQueuedBehindIt) {
    auto& emu = Attach(Profile(5, "BLK-5"));
    Device& d = OpenClaimed("usb:sn:BLK-5");
    auto ep = cywrapper::BulkInEndPointOf(d, 0x81);
    const int size = cywrapper::MaxPacketSize(ep);
    TestBuffer buffer;

    // Long per-transfer time-outs: only cancelling the queued transfers ends this promptly.
    auto reading = std::async(std::launch::async, [&] { return cywrapper::ReadPipe(ep, buffer, 1, 4, 30000); });
    // All four must be queued before the halt, so that one transfer takes the stall and three are
    // left behind it.
    ASSERT_TRUE(emu.WaitForPendingTransfers(0x81, 4, kWait));
    emu.Halt(0x81);
    EXPECT_THROW(GetWithin(reading, kWait), cywrapper::cyusb::XferStalled);
    EXPECT_EQ(buffer.Outstanding(), 0u);
    EXPECT_EQ(emu.PendingTransfers(0x81), 0u);

    cywrapper::ResetPipe(ep);
    // Exactly one clear-halt request must reach the device. Without it the endpoint would stay
    // halted and the next read would stall again.
    EXPECT_EQ(emu.ClearHaltCount(0x81), 1);
    EXPECT_FALSE(emu.IsHalted(0x81));

    // The blocking loop works on the cleared endpoint.
    emu.PushIn(0x81, {Pattern(static_cast<std::size_t>(size), 3)});
    emu.PushIn(0x81, {Pattern(100, 4)});
    TestBuffer after;
    // The first chunk fills a buffer completely and the loop goes on. The second has only 100
    // bytes and ends it, giving 15360 + 100 = 15460 in two commits. The data are already waiting,
    // so the call needs no thread of its own.
    EXPECT_EQ(cywrapper::ReadPipe(ep, after, 1, 0, 1000), size + 100LL);
    EXPECT_EQ(after.Commits(), 2);
}

TEST_F(WrapperOnEmulator, BlockingLoopReportsStallAndTimeout) {
    auto& emu = Attach(Profile(5, "BLK-8"));
    Device& d = OpenClaimed("usb:sn:BLK-8");
    auto ep = cywrapper::BulkInEndPointOf(d, 0x81);

    emu.Halt(0x81);
    TestBuffer stalled;
    EXPECT_THROW(cywrapper::ReadPipe(ep, stalled, 1, 0, 30000), cywrapper::cyusb::XferStalled);
    // The blocking loop holds one buffer at a time, so a stall on the first request costs one
    // buffer, and it must come back without data.
    EXPECT_EQ(stalled.Discards(), 1);
    EXPECT_EQ(stalled.Outstanding(), 0u);
    // The halt would otherwise outlast this reading and the time-out part below would end with a
    // stall.
    cywrapper::ResetPipe(ep);

    emu.PushIn(0x81, {Pattern(100, 6), true});
    TestBuffer timed_out;
    try {
        cywrapper::ReadPipe(ep, timed_out, 1, 0, 200);
        ADD_FAILURE() << "no time-out";
    } catch (const cywrapper::cyusb::XferTimeout& e) {
        EXPECT_EQ(e.BytesRequested(), cywrapper::MaxPacketSize(ep));
        EXPECT_EQ(e.BytesTransferred(), 100);
    }
    // The partial data reach the provider as a commit, in addition to being counted in the
    // exception.
    EXPECT_EQ(timed_out.CommittedBytes(), 100);
    EXPECT_EQ(timed_out.Outstanding(), 0u);
}

TEST_F(WrapperOnEmulator, EndpointAbortCancelsTheBlockingLoop) {
    auto& emu = Attach(Profile(5, "BLK-9"));
    Device& d = OpenClaimed("usb:sn:BLK-9");
    auto ep = cywrapper::BulkInEndPointOf(d, 0x81);
    TestBuffer buffer;

    // Long time-out: only the cancel (what closing the device does) ends this promptly.
    auto reading = std::async(std::launch::async, [&] { return cywrapper::ReadPipe(ep, buffer, 1, 0, 30000); });
    // The blocking loop has a single transfer out at a time, so one pending transfer shows that it
    // is waiting in the device. An abort before that might find nothing to cancel.
    ASSERT_TRUE(emu.WaitForPendingTransfers(0x81, 1, kWait));
    std::thread([&] { ep.Abort(); }).join();
    try {
        vexo_test::GetWithin(reading, vexo_test::kHangLimit, "the cancelled reading");
        ADD_FAILURE() << "the reading was not cancelled";
    } catch (const cywrapper::cyusb::XferCancelled& e) {
        EXPECT_EQ(e.BytesRequested(), cywrapper::MaxPacketSize(ep));
        EXPECT_EQ(e.BytesTransferred(), 0);
    }
    // The one buffer that was waiting is returned without data, matching the 0 bytes in the
    // exception.
    EXPECT_EQ(buffer.Discards(), 1);
    EXPECT_EQ(buffer.Outstanding(), 0u);
    EXPECT_EQ(emu.PendingTransfers(0x81), 0u);
}

TEST_F(WrapperOnEmulator, QueuedReadTimeoutKeepsWhatArrived) {
    auto& emu = Attach(Profile(5, "BLK-6"));
    Device& d = OpenClaimed("usb:sn:BLK-6");
    auto ep = cywrapper::BulkInEndPointOf(d, 0x81);
    TestBuffer buffer;
    // The flag keeps the first transfer open after its 100 bytes, and the three behind it get
    // nothing. All of them can end only by time-out or cancellation, and the 100 bytes must still
    // be committed.
    emu.PushIn(0x81, {Pattern(100, 5), true});
    try {
        cywrapper::ReadPipe(ep, buffer, 1, 4, 200);
        ADD_FAILURE() << "no time-out";
    } catch (const cywrapper::cyusb::XferTimeout& e) {
        EXPECT_EQ(e.BytesTransferred(), 100);
    }
    EXPECT_EQ(buffer.CommittedBytes(), 100);
    EXPECT_EQ(buffer.Outstanding(), 0u);
    EXPECT_EQ(emu.PendingTransfers(0x81), 0u);
}

TEST_F(WrapperOnEmulator, UnplugEndsReadingAndLaterRequests) {
    auto& emu = Attach(Profile(5, "BLK-7"));
    Device& d = OpenClaimed("usb:sn:BLK-7");
    // Both endpoints are made while the device is present. The control endpoint is kept for the
    // request after the unplug, which then runs on an endpoint that was valid when it was made.
    auto ep = cywrapper::BulkInEndPointOf(d, 0x81);
    auto ep0 = cywrapper::ControlEndPoint0Of(d);
    TestBuffer buffer;

    auto reading = std::async(std::launch::async, [&] { return cywrapper::ReadPipe(ep, buffer, 1, 4, 30000); });
    ASSERT_TRUE(emu.WaitForPendingTransfers(0x81, 4, kWait));
    emu.Unplug();
    try {
        GetWithin(reading, kWait);
        ADD_FAILURE() << "the reading survived the unplug";
    } catch (const cywrapper::cyusb::Error& e) {
        EXPECT_EQ(e.GetErrorCode(), LIBUSB_ERROR_NO_DEVICE);
    }
    EXPECT_EQ(buffer.Outstanding(), 0u);

    using namespace cywrapper::setup_packet;
    unsigned char status[2];
    try {
        // The handle is still open, but the device is gone. The request has to fail with "no
        // device", not with a time-out or the 0 that stands for a stall.
        cywrapper::ControlTransfer(ep0, RequestType{0x80}, Request{0}, Value{0}, Index{0}, status, Length{2}, 1000);
        ADD_FAILURE() << "a request reached an unplugged device";
    } catch (const cywrapper::cyusb::Error& e) {
        EXPECT_EQ(e.GetErrorCode(), LIBUSB_ERROR_NO_DEVICE);
    }
}

TEST_F(WrapperOnEmulator, QueuedAndBlockingWritesDeliverEveryByte) {
    auto& emu = Attach(Profile(3, "OUT-1"));
    Device& d = OpenClaimed("usb:sn:OUT-1");
    auto ep = cywrapper::BulkOutEndPointOf(d, 0x01);
    const int size = cywrapper::MaxPacketSize(ep);
    for (unsigned queued : {2u, 0u}) {
        SCOPED_TRACE(queued);
        // Three full buffers, a fourth of a quarter of the size, then null. The total is 3 × size
        // + size / 4, so the partial last buffer has to be sent with its own length and not
        // padded.
        TestBuffer buffer([](int n, int s) { return n < 3 ? s : (n == 3 ? s / 4 : -1); });
        EXPECT_EQ(cywrapper::WritePipe(ep, buffer, 1, queued, 1000), 3LL * size + size / 4);
        // Takes what the device has received so far, so the second pass, with the blocking loop,
        // starts from nothing and expects the same total.
        const auto out = emu.TakeOut(0x01);
        std::size_t total = 0;
        // Only the sum is compared, so the test does not depend on how the bytes were divided into
        // transfers.
        for (const auto& t : out) total += t.size();
        EXPECT_EQ(total, 3u * static_cast<std::size_t>(size) + static_cast<std::size_t>(size / 4));
        EXPECT_EQ(buffer.Outstanding(), 0u);
    }
}

// --- FX3 boot download -------------------------------------------------------------------

std::size_t BootRequests(const vexo_emu::Device& emu, bool jumps) {
    // Counts logged requests that carry the boot loader's request code. With `jumps` it looks at
    // the length alone and counts those of length 0. Without it, the type alone decides, and 0x40
    // (host to device) leaves out the read-backs.
    std::size_t n = 0;
    for (const auto& r : emu.ControlLog()) {
        if (r.setup.request != cywrapper::bootloader::kBootloaderRequest) continue;
        if (jumps ? r.setup.length == 0 : r.setup.request_type == 0x40) ++n;
    }
    return n;
}

// Control-packet chunks a download of `image` writes with 512-byte chunks.
std::size_t ChunksOf(const std::vector<std::uint8_t>& image) {
    struct Counter final : cybootimageimpl::binary_image_events {
        std::size_t chunks = 0;
        void start_document() override {}
        void end_document() override {}
        void image_header(cybootimageimpl::image_ctl, cybootimageimpl::image_type) override {}
        // A section's length comes in 32-bit words and is rounded up to whole chunks: 128 words
        // are 512 bytes and one chunk, 129 words are 516 bytes and two. Each section is rounded by
        // itself, because a chunk does not run on into the next section.
        void section(uint32_t words, uint32_t, const unsigned char*) override { chunks += (words * 4 + 511) / 512; }
        void checksum(uint32_t) override {}
        void boot_with_new_vid_pid(uint16_t, uint16_t) override {}
    } counter;
    // The parser reports each section to the counter while parse() runs, so the sum is complete
    // when it returns.
    cybootimageimpl::binary_image_parser(counter).parse(image.data(), image.size());
    return counter.chunks;
}

TEST_F(WrapperOnEmulator, BootDownloadStartsTheApplication) {
    vexo_emu::DeviceProfile profile = Profile(5, "BOOT-1");
    profile.boot_loader = true;
    auto& emu = Attach(profile);
    // Opened without claiming the interface: the download uses only control requests to the device
    // on endpoint 0, which need no claim.
    Device d = cywrapper::Open(Ctx(), "usb:sn:BOOT-1");
    auto ep0 = cywrapper::ControlEndPoint0Of(d);
    ASSERT_TRUE(cywrapper::bootloader::IsRunning(ep0));

    const auto image = vexo_firmware::BuildPlaceholderImage(5);
    emu.CorruptNextReadBack();  // one bad read-back is written again, not fatal
    cywrapper::bootloader::DownloadFirmwareToRAM(d, ep0, image.data(), image.size());
    // The controller's change of state is waited for and not read at once, as it may follow the
    // last request with a delay. A failure prints the emulator's own reason.
    EXPECT_TRUE(emu.WaitForState(vexo_emu::ControllerState::kApplication, kWait)) << emu.LastBootError();
    // Every chunk once, plus the one written again after the bad read-back.
    EXPECT_EQ(BootRequests(emu, false), ChunksOf(image) + 1);
    // Starting the application is a single zero-length request. A second one would mean that the
    // start was repeated.
    EXPECT_EQ(BootRequests(emu, true), 1u);
    // The application no longer answers the boot loader's check.
    EXPECT_FALSE(cywrapper::bootloader::IsRunning(ep0));
}

TEST_F(WrapperOnEmulator, FirmwareFileIsValidatedBeforeAnythingIsWritten) {
    vexo_emu::DeviceProfile profile = Profile(2, "BOOT-2");
    profile.boot_loader = true;
    auto& emu = Attach(profile);
    Device d = cywrapper::Open(Ctx(), "usb:sn:BOOT-2");
    auto ep0 = cywrapper::ControlEndPoint0Of(d);

    // The process id in the name keeps test processes that run at the same time from overwriting
    // each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("vexo-boot-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto write = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
        // The stream is a temporary and is closed at the end of this statement, so the file is
        // complete on disk before its path is returned.
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return (dir / name).string();
    };
    auto image = vexo_firmware::BuildPlaceholderImage(2);
    auto flipped = image;
    // One flipped bit in the middle leaves the size unchanged, so the damage has to be found by
    // the checksum and not by a length check.
    flipped[flipped.size() / 2] ^= 0x40;
    std::string bad = write("flipped.img", flipped);
    std::string good = write("cyfxbndk_v3_0.img", image);

    try {
        cywrapper::bootloader::DownloadFirmwareToRAM(d, ep0, bad);
        ADD_FAILURE() << "a corrupt file was downloaded";
    } catch (const cywrapper::FirmwareDownloadError& e) {
        EXPECT_STREQ(e.what(), "Checksum error in firmware binary");
    }
    // No chunk and no jump was sent, so the whole file must have been checked before the first
    // write. A check made along the way would have left part of the image in the controller's
    // memory.
    EXPECT_EQ(BootRequests(emu, false), 0u);
    EXPECT_EQ(BootRequests(emu, true), 0u);
    EXPECT_EQ(emu.State(), vexo_emu::ControllerState::kBootLoader);

    // The same device and endpoint are used again: a refused file must leave them ready for a good
    // one.
    cywrapper::bootloader::DownloadFirmwareToRAM(d, ep0, good);
    EXPECT_TRUE(emu.WaitForState(vexo_emu::ControllerState::kApplication, kWait)) << emu.LastBootError();
    std::filesystem::remove_all(dir);
}

// --- context lifetime ----------------------------------------------------------------------

TEST_F(WrapperOnEmulator, DestroyingAContextNeverWaitsOnLibusb) {
    // A Context of the test's own and not the fixture's, so that this is the only reference and
    // dropping it really destroys the Context.
    auto context = std::make_shared<Context>();
    // A device arriving during the context's life wakes its loop once; the stop must still be
    // prompt afterwards.
    Attach(Profile(5, "LATE-1"));
    // Gives the event loop time to notice the arrival, so that the stop is tested after a wake-up
    // and not before it.
    std::this_thread::sleep_for(50ms);
    // The only reference is moved into the lambda, so the reset runs the destructor on the other
    // thread while this one watches the time. `mutable` is needed because reset() changes the
    // captured pointer.
    auto destroy = std::async(std::launch::async, [c = std::move(context)]() mutable { c.reset(); });
    EXPECT_EQ(destroy.wait_for(kWait), std::future_status::ready);
}

}  // namespace

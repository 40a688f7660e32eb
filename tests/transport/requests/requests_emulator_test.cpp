// The request objects against emulated detectors whose vendor requests a small test board
// answers (test_board.hpp): generic items, status words, I2C, SPI and AXI, the second
// family's requests, the endpoint registry and the boot loader.
#include <chrono>
#include <array>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cyrequests/errors.hpp"
#include "cywrapper/cywrapper.hpp"
#include "kolprequests/requests.hpp"
#include "test_kit/log_capture.hpp"
#include "test_board.hpp"
#include "vexo_cyusb/bootloader_requests.hpp"
#include "vexo_cyusb/endpoint_registry.hpp"
#include "vexo_cyusb/enumeration.hpp"
#include "vexo_cyusb/generic_requests.hpp"
#include "vexo_cyusb/kolp_requests.hpp"
#include "vexo_cyusb/transfers.hpp"
#include "vexo_emu/emulator.hpp"
#include "vexo_sdkcpp/exceptions.hpp"

namespace {

using namespace std::chrono_literals;
using namespace requests_test;
using vexo_test::LogCapture;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
namespace log = vexo::log;

// Each test attaches an emulated device, opens it by serial number through an EndpointRegistry and
// runs one kind of request object against it; where vendor requests need answers, a TestBoard is
// installed first. Results are judged in up to three places: the value or exception the caller
// gets, the lines LogCapture holds, and the control requests the device recorded. Attaching comes
// before Open, since Open looks the device up by its locator. The fixture owns the emulator and
// the registry, and the request objects are locals of the test body, so they are gone before
// TearDown releases what they were built on.
vexo_emu::DeviceProfile Profile(int type, std::string serial) {
    vexo_emu::DeviceProfile profile;
    profile.device_type = type;
    profile.serial = std::move(serial);
    return profile;
}

// Vendor requests (not the standard ones libusb makes while opening) as the device saw them.
std::vector<vexo_emu::ControlRecord> VendorLog(const vexo_emu::Device& device) {
    // The result is a copy, so a test can keep it and index into it while it sends further
    // requests or clears the device's log.
    std::vector<vexo_emu::ControlRecord> vendor;
    for (const auto& r : device.ControlLog())
        if (r.setup.IsVendor()) vendor.push_back(r);
    return vendor;
}

class RequestsOnEmulator : public ::testing::Test {
protected:
    // googletest builds a new fixture object for each test, so devices, faults and logs belong to
    // one test alone.
    void SetUp() override { emulator_ = std::make_unique<vexo_emu::Emulator>(); }
    void TearDown() override {
        // The registry lets its endpoints go before the device and the device before the USB
        // context; the emulated devices go last.
        registry_.reset();
        emulator_.reset();
    }

    vexo_emu::Device& Attach(const vexo_emu::DeviceProfile& profile) { return emulator_->Attach(profile); }

    // Opens the device as the transport context will: the locator's device and its control
    // endpoint recorded in a registry.
    vexo_cyusb::EndpointRegistry& Open(const std::string& locator) {
        // A second Open in the same test destroys the former registry, and references handed out
        // by the first call then dangle.
        registry_ = std::make_unique<vexo_cyusb::EndpointRegistry>(locator);
        auto context = std::make_shared<cywrapper::cyusb::Context>();
        registry_->SetCyContext(context);
        registry_->SetCyDevice(vexo_cyusb::OpenDeviceByLocator(context, registry_->GetDeviceLocator()));
        // The control endpoint is taken from the device stored one step earlier. With no device
        // recorded GetCyDevice throws std::bad_variant_access, so the two steps cannot be swapped.
        registry_->SetCyEp0(cywrapper::ControlEndPoint0Of(registry_->GetCyDevice()));
        // The fixture keeps ownership; the reference is good until the next Open or TearDown.
        return *registry_;
    }

    // Declared before registry_, so that plain member destruction, which runs in reverse order,
    // would also release the registry first.
    std::unique_ptr<vexo_emu::Emulator> emulator_;
    std::unique_ptr<vexo_cyusb::EndpointRegistry> registry_;
};

// --- generic items ---------------------------------------------------------------------

TEST_F(RequestsOnEmulator, GenericItemsAreReadAndAddressedByName) {
    vexo_emu::Device& device = Attach(Profile(5, "G1"));
    TestBoard board(device);
    board.Install();
    vexo_cyusb::GenericRequests items(Open("usb:sn:G1"));

    // Names are resolved against the lists these queries fetch, so a list is queried before one of
    // its items is addressed by name.
    items.QueryVersionList();
    items.QueryCommandList();
    items.QueryAdcList();
    items.QueryStateList();
    EXPECT_EQ(items.VersionNames(), board.versions);
    EXPECT_EQ(items.CommandNames(), board.commands);
    ASSERT_EQ(items.StateNames().size(), 3u);
    EXPECT_EQ(items.AdcNames().size(), 2u);

    LogCapture log;
    EXPECT_EQ(items.GetVersion("FPGA", 100), "2024-05-17");
    EXPECT_FLOAT_EQ(items.GetAdc("Temp", 100), 31.5f);
    EXPECT_EQ(items.GetAdcRange("Vdd"), std::make_pair(0.0f, 5.0f));
    // Two items named alike: the first is the one addressed.
    EXPECT_EQ(items.GetStateIndex("Mode"), 1);
    EXPECT_EQ(items.GetState("Mode", 100), 3);
    EXPECT_EQ(items.GetStateLimits("Mode"), std::make_pair(0, 7));
    items.SetState("Mode", 6, 100);
    EXPECT_EQ(items.GetState("Mode", 100), 6);
    // State values are logged in hexadecimal without padding, ADC values in decimal.
    EXPECT_TRUE(log.Has(log::kVerbosityInfo, "Successfully set value \"0x6\" to state \"Mode\""));
    EXPECT_TRUE(log.Has(log::kVerbosityInfo, "Value for ADC \"Temp\": 31.5"));
    EXPECT_TRUE(log.Has(log::kVerbosityInfo, "Obtained limits for state \"Mode\": (0x0 -> 0x7)"));

    // 4096 bytes are accepted whole, while OversizedCommandDataIsRefusedNotCut has 5000 refused.
    // The cast keeps the low byte of the index, so the pattern repeats every 256 bytes: byte 300
    // holds 44.
    std::vector<unsigned char> data(4096);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i);
    items.InvokeCommand("Load", data.data(), 4096, 100);
    EXPECT_EQ(board.LastCommandData(), std::vector<std::uint8_t>(data.begin(), data.end()));
    unsigned char in[3] = {};
    // The return value is the number of bytes received. The buffer starts as zeros, so a nonzero
    // last byte shows that the reply reached its end.
    EXPECT_EQ(items.InvokeCommandDataIn("Read", in, 3, 100), 3u);
    EXPECT_EQ(in[2], 0x52);
    items.InvokeCommand("Reset", 100);
    EXPECT_TRUE(log.Has(log::kVerbosityInfo, "Invoked command \"Reset\"."));
}

TEST_F(RequestsOnEmulator, UnknownNameFailsWithoutTraffic) {
    vexo_emu::Device& device = Attach(Profile(5, "G2"));
    TestBoard board(device);
    board.Install();
    vexo_cyusb::GenericRequests items(Open("usb:sn:G2"));
    items.QueryAdcList();
    // Drops the requests made by opening and by the list query, so that an empty log below proves
    // the lookup failed before anything was sent.
    device.ClearControlLog();

    LogCapture log;
    // The lookup is case-sensitive: the board has "Temp", and "temp" does not match it.
    EXPECT_THAT([&] { items.GetAdc("temp", 100); }, ThrowsMessage<std::runtime_error>(StrEq("Key temp not found")));
    EXPECT_TRUE(VendorLog(device).empty());
    EXPECT_TRUE(log.Has(log::kVerbosityError, "Request to get value for ADC \"temp\" failed: Key temp not found"));
}

TEST_F(RequestsOnEmulator, OversizedCommandDataIsRefusedNotCut) {
    vexo_emu::Device& device = Attach(Profile(5, "G3"));
    TestBoard board(device);
    board.Install();
    vexo_cyusb::GenericRequests items(Open("usb:sn:G3"));
    items.QueryCommandList();
    device.ClearControlLog();
    std::vector<unsigned char> data(5000, 0xAB);
    // The size is refused on the host: the log stays empty and the board holds no command data, so
    // not even a shortened block went out.
    EXPECT_THROW(items.InvokeCommand("Load", data.data(), 5000, 100), std::invalid_argument);
    EXPECT_TRUE(VendorLog(device).empty());
    EXPECT_TRUE(board.LastCommandData().empty());
}

TEST_F(RequestsOnEmulator, AbsurdItemCountIsRefused) {
    vexo_emu::Device& device = Attach(Profile(5, "G4"));
    TestBoard board(device);
    board.Install();
    // 1 << 30 is 1073741824, the number expected in the message. It replaces the reply to the ADC
    // request with value 0, which the query takes as the item count.
    device.ReplaceReply({.request_type = 0xC0, .request = 0x05, .value = 0}, Le32(1u << 30));
    vexo_cyusb::GenericRequests items(Open("usb:sn:G4"));
    EXPECT_THAT([&] { items.QueryAdcList(); }, ThrowsMessage<cyrequests::GenericError>(HasSubstr("1073741824 items")));
    // The refused query leaves the name list empty instead of partly filled.
    EXPECT_TRUE(items.AdcNames().empty());
}

// One row per category of the status word, "Pending", a refusal whose word is 0, and a word
// that cannot be read; each after a refused GetAdc.
TEST_F(RequestsOnEmulator, RefusedRequestsAreExplainedByTheStatusWord) {
    vexo_emu::Device& device = Attach(Profile(5, "S1"));
    TestBoard board(device);
    board.Install();
    vexo_cyusb::GenericRequests items(Open("usb:sn:S1"));
    items.QueryAdcList();

    // word is what the device gives as its status after the refusal; word_unreadable makes the
    // read of that word fail as well.
    struct Case {
        std::uint32_t word;
        bool word_unreadable;
        std::string message;
    };
    // The top byte picks the category and the lower 24 bits are the code: 0x01000009 is category 1
    // (I2C), code 9, and 0x7F000001 has no category, so it prints as 127:1. 0xFFFFFFFF is
    // recognised as a whole word, before any split.
    const Case cases[] = {
        {0x00000045, false, "Firmware error 69: Timeout on relevant operation."},
        {0x01000009, false, "I2c error 9: Poll operation has exited due to the slave returning an ACK or a NACK handshake."},
        {0x02000003, false, "AXI response code 3: Decode error"},
        {0x03000004, false, "Xilinx status 4: XST_INVALID_VERSION"},
        {0x7F000001, false, "Unknown error 127:1"},
        {0xFFFFFFFF, false, "Pending"},
        {0x00000000, false, "Unknown error - last error is zero"},
        {0x00000045, true, "GetLastError stalled"},
    };
    // The value field does not tell which ADC is meant: the same match catches "Vdd" here and
    // "Temp" in SilentDeviceGivesNoValue.
    const vexo_emu::RequestMatch get_adc{.request_type = 0xC0, .request = 0x05, .value = 2};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Each row starts without faults and with a zero word, so the explanation it gets can only
        // come from its own refusal.
        device.ClearFaults();
        device.SetStatusWord(0);
        // The count of 1 refuses a single request, and c.word becomes the status word that
        // explains it.
        device.StallRequest(get_adc, 1, c.word);
        // Only the IN form of request 0x00, the read of the word, is stalled here. The OUT form is
        // the probe that comes before it.
        if (c.word_unreadable) device.StallRequest({.request_type = 0xC0, .request = 0x00}, 1);
        EXPECT_THAT([&] { items.GetAdc("Vdd", 100); }, ThrowsMessage<cyrequests::GenericError>(StrEq(c.message)));
    }
    device.ClearFaults();
    device.SetStatusWord(0);
    // The same request object works again afterwards, so a failure leaves no error state behind in
    // it.
    EXPECT_FLOAT_EQ(items.GetAdc("Vdd", 100), 3.3f);
}

TEST_F(RequestsOnEmulator, SetStateOutsideItsLimitsIsRefusedByTheDevice) {
    vexo_emu::Device& device = Attach(Profile(5, "S2"));
    TestBoard board(device);
    board.Install();
    vexo_cyusb::GenericRequests items(Open("usb:sn:S2"));
    items.QueryStateList();
    items.QueryCommandList();
    // A try block is used here because the code is checked along with the type. 64 is 0x40, the
    // firmware's code for an invalid parameter.
    try {
        items.SetState("Power", 2, 100);
        // Reached only if SetState returns, which would otherwise let the test pass without an
        // exception.
        ADD_FAILURE() << "accepted";
    } catch (const cyrequests::FirmwareError& e) {
        EXPECT_EQ(e.Code(), 64);
    }
    // The refused write must not have changed the state, which still reads 0.
    EXPECT_EQ(items.GetState("Power", 100), 0);
    EXPECT_THROW(items.InvokeCommand("Fail", 100), cyrequests::XilError);
    // A short reply is a failure, not a value with stale bytes in it.
    device.ShortReply({.request_type = 0xC0, .request = 0x03, .value = 2}, 2, 1);
    EXPECT_THROW(items.GetState("Power", 100), cyrequests::GenericError);
}

// A reply that never comes, or stops half-way, ends in a failure after the caller's time-out,
// never in a value.
TEST_F(RequestsOnEmulator, SilentDeviceGivesNoValue) {
    vexo_emu::Device& device = Attach(Profile(5, "Q1"));
    TestBoard board(device);
    board.Install();
    vexo_cyusb::GenericRequests items(Open("usb:sn:Q1"));
    items.QueryAdcList();
    const vexo_emu::RequestMatch get_adc{.request_type = 0xC0, .request = 0x05, .value = 2};

    // Two bytes arrive and then nothing. This must end as a GenericError, whereas the reply
    // without a single byte, tried next, need only raise some std::runtime_error.
    device.NoReply(get_adc, 1, {0x00, 0x00});
    EXPECT_THROW(items.GetAdc("Temp", 100), cyrequests::GenericError);
    device.NoReply(get_adc, 1);
    EXPECT_THROW(items.GetAdc("Temp", 100), std::runtime_error);
    // Each fault above was set for one request, so this third read gets its answer. It also shows
    // that the control endpoint is still usable after a timed-out transfer.
    EXPECT_FLOAT_EQ(items.GetAdc("Temp", 100), 31.5f);
}

// Each status word must reach the thread whose request failed: the control endpoint's mutex
// is held from the request through the status read.
TEST_F(RequestsOnEmulator, StatusWordsBelongToTheRequestThatFailed) {
    vexo_emu::Device& device = Attach(Profile(5, "T1"));
    TestBoard board(device);
    board.Install();
    vexo_cyusb::GenericRequests items(Open("usb:sn:T1"));
    items.QueryCommandList();
    items.QueryStateList();

    // One thread's requests are refused every time and the other's are valid every time, so a
    // status word that reached the wrong thread would lower one of the two counts.
    constexpr int kRounds = 40;
    auto failing = std::async(std::launch::async, [&] {
        int explained = 0;
        for (int i = 0; i < kRounds; ++i) {
            try {
                items.InvokeCommand("Fail", 1000);
            } catch (const cyrequests::XilError&) {
                // Counts only refusals explained by the right exception. A refusal that comes out
                // as another type falls through to the next handler and leaves the total below 40.
                ++explained;
            } catch (const std::exception&) {
            }
        }
        return explained;
    });
    auto succeeding = std::async(std::launch::async, [&] {
        int done = 0;
        for (int i = 0; i < kRounds; ++i) {
            try {
                // i % 8 stays within 0 to 7, the limits of "Mode", so the device has no reason of
                // its own to refuse any of the 40 writes.
                items.SetState("Mode", i % 8, 1000);
                ++done;
            } catch (const std::exception&) {
            }
        }
        return done;
    });
    // The wait is bounded, so a deadlock between the two threads is recorded as a failure before
    // get() is called on either future.
    ASSERT_EQ(failing.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(succeeding.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(failing.get(), kRounds);
    EXPECT_EQ(succeeding.get(), kRounds);
}

// --- buses -------------------------------------------------------------------------------

TEST_F(RequestsOnEmulator, I2cWriteReadAndPolls) {
    vexo_emu::Device& device = Attach(Profile(5, "I1"));
    TestBoard board(device);
    board.Install();
    vexo_cyusb::I2cTransfer i2c(Open("usb:sn:I1"));
    using peripherals::i2c_interface::Address;
    using peripherals::i2c_interface::BusNumber;
    // Leaves the write and its probe as the only vendor requests in the log, which the indexes 0
    // and 1 below rely on.
    device.ClearControlLog();

    unsigned char sub[] = {0x01, 0x80};
    unsigned char data[] = {0x11, 0x22, 0x33};
    // Bit 0 of the address gives the direction: 0xA0 writes, and 0xA1 further down reads from the
    // same slave.
    i2c.Transfer(BusNumber::bus0, Address{0xA0}, sub, 2, data, 3);
    const auto sent = VendorLog(device);
    // Exactly two requests: a probe that completes means no error, so the status word itself is
    // not fetched.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].setup.request_type, 0x40);
    EXPECT_EQ(sent[0].setup.request, 0x92);
    // The two sub-address bytes are packed with the first one high: 0x01, 0x80 becomes 0x0180.
    EXPECT_EQ(sent[0].setup.value, 0x0180);
    // The low byte is the slave address with its direction bit, 0xA0.
    EXPECT_EQ(sent[0].setup.index, 0x03A0);
    EXPECT_EQ(sent[0].setup.length, 3);
    EXPECT_EQ(sent[0].out_data, (std::vector<std::uint8_t>{0x11, 0x22, 0x33}));
    // Then the status probe, which the device acknowledges.
    EXPECT_EQ(sent[1].setup.request, 0x00);
    EXPECT_EQ(sent[1].setup.request_type, 0x40);

    unsigned char back[3] = {};
    // Reads from the sub-address written above, so the three bytes must come back unchanged.
    i2c.Transfer(BusNumber::bus0, Address{0xA1}, sub, 2, back, 3);
    EXPECT_EQ(std::memcmp(back, data, 3), 0);

    LogCapture log;
    // With neither sub-address nor data the transfer is a bare poll that asks whether a slave
    // answers at the address.
    i2c.Transfer(BusNumber::bus0, Address{0xA0}, nullptr, 0, nullptr, 0);
    // The log shows the 7-bit address, without the direction bit: 0xA0 >> 1 is 0x50, and 0xB0 >> 1
    // is 0x58.
    EXPECT_TRUE(log.Has(log::kVerbosityDebug, "Poll I2C-0 | 50 (W) |  | ACK |"));
    // Nobody at 0xB0: the poll is not acknowledged, which is logged only at debug level.
    try {
        i2c.Transfer(BusNumber::bus0, Address{0xB0}, nullptr, 0, nullptr, 0);
        ADD_FAILURE() << "acknowledged";
    } catch (const cyrequests::I2cError& e) {
        // Code 0 is a real failure in the I2C category, unlike the AXI category, where code 0
        // means success.
        EXPECT_EQ(e.Code(), 0);
    }
    EXPECT_EQ(log.CountAt(log::kVerbosityError), 0u);
    EXPECT_TRUE(log.Has(log::kVerbosityDebug, "Poll I2C-0 | 58 (W) |  | NAK 0 |"));

    device.ClearControlLog();
    // The board is driven through bus0 alone in this test; another bus number is refused on the
    // host, as the empty log shows.
    EXPECT_THROW(i2c.Transfer(static_cast<BusNumber>(1), Address{0xA0}, sub, 2, data, 3), std::invalid_argument);
    EXPECT_TRUE(VendorLog(device).empty());
}

TEST_F(RequestsOnEmulator, BusTransfersLongerThanTheControlPacketAreRefused) {
    // A USB 2 link with a 64-byte control endpoint.
    vexo_emu::DeviceProfile profile = Profile(5, "E64");
    // The field is binary-coded decimal, so 0x0210 reads as USB 2.10.
    profile.bcd_usb = 0x0210;
    profile.max_packet_size0 = 64;
    profile.speed = 480;
    vexo_emu::Device& device = Attach(profile);
    TestBoard board(device);
    board.Install();
    vexo_cyusb::EndpointRegistry& registry = Open("usb:sn:E64");
    // The sizes 65 and 64 below mean something only if the limit really is 64. With the 512 bytes
    // of the default profile, 65 would fit.
    ASSERT_EQ(registry.GetCyEp0().MaxPacketSize(), 64u);
    vexo_cyusb::I2cTransfer i2c(registry);
    vexo_cyusb::SpiTransfer spi(registry);
    device.ClearControlLog();
    // One byte more than the control packet holds, the smallest size that must be refused.
    unsigned char data[65] = {};
    unsigned char rx[65] = {};
    EXPECT_THAT([&] { i2c.Transfer(peripherals::i2c_interface::BusNumber::bus0,
                                   peripherals::i2c_interface::Address{0xA0}, nullptr, 0, data, 65); },
                ThrowsMessage<std::runtime_error>(StrEq("Exceeded ep0 packet size")));
    EXPECT_THAT([&] { spi.Transfer(peripherals::spi_interface::BusNumber::bus0,
                                   peripherals::spi_interface::SlaveSelect::ss0, data, rx, 65); },
                ThrowsMessage<std::runtime_error>(StrEq("Exceeded ep0 packet size")));
    EXPECT_TRUE(VendorLog(device).empty());
    // Exactly 64 bytes still fit, so the limit is inclusive. An exception here would fail the
    // test.
    i2c.Transfer(peripherals::i2c_interface::BusNumber::bus0, peripherals::i2c_interface::Address{0xA0}, nullptr, 0,
                 data, 64);
}

TEST_F(RequestsOnEmulator, SpiSendsThenReceives) {
    vexo_emu::Device& device = Attach(Profile(5, "P1"));
    TestBoard board(device);
    board.Install();
    vexo_cyusb::SpiTransfer spi(Open("usb:sn:P1"));
    const unsigned char tx[] = {0x9F, 0x00, 0x0F};
    unsigned char rx[3] = {};
    spi.Transfer(peripherals::spi_interface::BusNumber::bus1, peripherals::spi_interface::SlaveSelect::ss2, tx, rx, 3);
    // The board answers with the complement of what was sent: 0x9F gives 0x60, 0x00 gives 0xFF and
    // 0x0F gives 0xF0. An echo of the sent bytes would therefore be noticed.
    EXPECT_EQ(rx[0], 0x60);
    EXPECT_EQ(rx[1], 0xFF);
    EXPECT_EQ(rx[2], 0xF0);
    const auto sent = VendorLog(device);
    ASSERT_EQ(sent.size(), 2u);
    // The slave select travels in the value field (ss2 is 2) and the bus number in the index field
    // (bus1 is 1).
    EXPECT_EQ(sent[0].setup.value, 2);
    EXPECT_EQ(sent[0].setup.index, 1);
    EXPECT_TRUE(sent[1].setup.IsIn());
    // Cuts the reply of the receiving request short, so the transfer must fail although the
    // sending half went through.
    device.ShortReply({.request_type = 0xC0, .request = 0xD5}, 1, 1);
    EXPECT_THROW(spi.Transfer(peripherals::spi_interface::BusNumber::bus0,
                              peripherals::spi_interface::SlaveSelect::ss0, tx, rx, 3),
                 cyrequests::GenericError);
}

TEST_F(RequestsOnEmulator, AxiResponseCodes) {
    vexo_emu::Device& device = Attach(Profile(5, "A1"));
    TestBoard board(device);
    board.Install();
    vexo_cyusb::AxiTransfer axi(Open("usb:sn:A1"));
    LogCapture log;

    EXPECT_EQ(axi.AxiWriteTransaction(0x00400010, 0xC0FFEE), 0);
    // 7 is a marker: a successful read must overwrite it, and the refused read below must leave it
    // alone.
    uint32_t value = 7;
    EXPECT_EQ(axi.AxiReadTransaction(0x00400010, value), 0);
    EXPECT_EQ(value, 0xC0FFEEu);
    // The address is padded to eight digits in the log, the data is not.
    EXPECT_TRUE(log.Has(log::kVerbosityInfo, "Read AXI 0x00400010 Data = 0xc0ffee"));

    value = 7;
    // The transaction calls hand the AXI response code back as their result, 0 for success, and do
    // not throw for 2 or 3. AxiRead, used below, has no room for a code in its result and throws
    // AxiResponseError instead.
    EXPECT_EQ(axi.AxiReadTransaction(kSlaveErrorBase + 4, value), 2);
    EXPECT_EQ(value, 7u);
    EXPECT_TRUE(log.Has(log::kVerbosityError, "Read AXI 0xdead0004 - AXI response code 2: Slave error"));
    EXPECT_EQ(axi.AxiWriteTransaction(kDecodeErrorBase, 1), 3);

    using peripherals::axi_interface::Address;
    using peripherals::axi_interface::BusNumber;
    // The last argument is an offset from the base address: 0x00400000 + 0x10 is 0x00400010, the
    // register written above.
    EXPECT_EQ(axi.AxiRead(BusNumber::master0, Address{0x00400000}, 0x10), 0xC0FFEEu);
    EXPECT_THAT([&] { axi.AxiRead(static_cast<BusNumber>(1), Address{0}, 0); },
                ThrowsMessage<vexo_sdkcpp::exception::InvalidOperation>(StrEq("Only single AXI Master")));
    EXPECT_THROW(axi.AxiRead(BusNumber::master0, Address{kSlaveErrorBase}, 0), cyrequests::AxiResponseError);
}

// --- second family -------------------------------------------------------------------------

TEST_F(RequestsOnEmulator, SecondFamilyRequests) {
    vexo_emu::Device& device = Attach(Profile(7, "K1"));
    TestBoard board(device);
    board.Install();
    vexo_cyusb::KolpRequests kolp(Open("usb:sn:K1"));
    LogCapture log;

    EXPECT_EQ(kolp.ChipCount(), 4);
    EXPECT_TRUE(log.Has(log::kVerbosityInfo, "Chip configuration: 2x2"));

    unsigned char image[32];
    // The bytes run from 0xC0 to 0xDF, all different and none zero, so neither swapped bytes nor
    // an untouched buffer could pass the comparison.
    for (int i = 0; i < 32; ++i) image[i] = static_cast<unsigned char>(0xC0 + i);
    kolp.WriteFsr(3, image);
    unsigned char back[32] = {};
    kolp.ReadFsr(3, back);
    EXPECT_EQ(std::memcmp(image, back, 32), 0);

    // Clearing here serves the empty-log check just below and also sets the start of what the
    // probe check at the end of the test looks at.
    device.ClearControlLog();
    // The index is checked before it is narrowed to the request: 256 is 0x100, whose low byte is
    // 0, and -1 would turn into a large unsigned number.
    EXPECT_THROW(kolp.ReadFsr(256, back), std::out_of_range);
    EXPECT_THROW(kolp.WriteFsr(-1, image), std::out_of_range);
    EXPECT_TRUE(VendorLog(device).empty()) << "a chip index that does not fit must not address chip 0";

    kolp.SetBiasVoltage(-60.0f);
    EXPECT_FLOAT_EQ(kolp.GetBiasVoltage(), -60.0f);
    try {
        kolp.SetBiasVoltage(150.0f);
        ADD_FAILURE() << "accepted";
    } catch (const kolprequests::KOLPRequestsError& e) {
        // Code 0 is an error in this family's own range, meaning above the limit; code 1, for -150
        // V below, means under it.
        EXPECT_EQ(e.Code(), 0);
        EXPECT_STREQ(e.what(), "KOLPRequests error 0: Requested bias value is above valid range.");
    }
    EXPECT_THROW(kolp.SetBiasVoltage(-150.0f), kolprequests::KOLPRequestsError);
    EXPECT_TRUE(log.Has(log::kVerbosityError,
                        "Failed setting bias voltage: KOLPRequests error 1: Requested bias value is below valid range."));

    // These calls are checked by not throwing; of the four, only the stop is also looked up in the
    // log.
    kolp.AcquireSingleFrame(0.25f);
    kolp.AcquireHwMultiFrame(0.5f);
    kolp.WriteReadConfigurationMatrix();
    kolp.AcquireStop();
    EXPECT_TRUE(log.Has(log::kVerbosityInfo, "Acquisition stopped."));

    // The second family reads the word directly: no zero-length probe is ever sent.
    for (const auto& r : VendorLog(device))
        EXPECT_FALSE(r.setup.request == 0x00 && !r.setup.IsIn()) << "probe sent to a second-family device";
}

TEST_F(RequestsOnEmulator, SecondFamilyGenericItemsToo) {
    vexo_emu::Device& device = Attach(Profile(8, "K2"));
    TestBoard board(device);
    board.Install();
    vexo_cyusb::KolpRequests kolp(Open("usb:sn:K2"));
    // Goes through the interface, so callers that know only IGenericItems can use a second-family
    // device in the same way.
    vexo_usbdev::IGenericItems& items = kolp;
    items.QueryStateList();
    items.SetState("Power", 1, 100);
    EXPECT_EQ(items.GetState("Power", 100), 1);
}

// --- endpoint registry -----------------------------------------------------------------------

TEST_F(RequestsOnEmulator, RegistryLookupsAndMutexes) {
    Attach(Profile(7, "R1"));
    vexo_cyusb::EndpointRegistry& registry = Open("usb:sn:R1");
    EXPECT_TRUE(registry.HasCyDevice());
    EXPECT_THAT([&] { registry.GetCyBulkEp(0x01); },
                ThrowsMessage<std::runtime_error>(StrEq("Bulk endpoint 0x01 not found")));
    // The mutex lookup reports an unknown address as std::out_of_range, which is not a
    // std::runtime_error, so a handler for the endpoint lookup's failure does not catch it.
    EXPECT_THROW(registry.GetBulkMutex(0x01), std::out_of_range);
    EXPECT_THAT([&] { registry.GetCyIntrEp(0x82); },
                ThrowsMessage<std::runtime_error>(StrEq("Interrupt endpoint 0x82 not found")));

    cywrapper::cyusb::Device& device = registry.GetCyDevice();
    registry.AddCyBulkEp(cywrapper::BulkInEndPointOf(device, 0x81), 0x81);
    // Both references are taken before more endpoints are added. Comparing addresses afterwards
    // shows that later additions do not move what callers already hold.
    std::mutex& first_mutex = registry.GetBulkMutex(0x81);
    cywrapper::cyusb::BulkEndPoint& first = registry.GetCyBulkEp(0x81);
    registry.AddCyBulkEp(cywrapper::BulkOutEndPointOf(device, 0x01), 0x01);
    registry.AddCyBulkEp(cywrapper::BulkInEndPointOf(device, 0x81), 0x81);
    registry.AddCyIntrEp(cywrapper::InterruptInEndPointOf(device, 0x82), 0x82);
    // A second endpoint at an address reuses its mutex; lookups find the first one recorded.
    EXPECT_EQ(&registry.GetBulkMutex(0x81), &first_mutex);
    EXPECT_EQ(&registry.GetCyBulkEp(0x81), &first);
    EXPECT_EQ(registry.GetCyIntrEp(0x82).Address(), 0x82);
    // 512 bytes is the control packet size of a SuperSpeed link, which the default profile has.
    EXPECT_EQ(registry.GetCyEp0().MaxPacketSize(), 512u);

    registry.ClearCyBulkEp();
    registry.ClearCyIntrEp();
    registry.ClearCyEp0();
    // Clearing does not remove the entry: the bulk endpoint is found at the same address as
    // before, and the control endpoint can still be fetched.
    EXPECT_EQ(&registry.GetCyBulkEp(0x81), &first);
    EXPECT_NO_THROW(registry.GetCyEp0());

    // Clearing the device, in contrast, really drops it, and asking for it then throws.
    registry.ClearCyDevice();
    EXPECT_FALSE(registry.HasCyDevice());
    EXPECT_THROW(registry.GetCyDevice(), std::bad_variant_access);
}

TEST_F(RequestsOnEmulator, ClearingAnEndpointWakesItsWaitingReader) {
    vexo_emu::Device& emulated = Attach(Profile(7, "R2"));
    vexo_cyusb::EndpointRegistry& registry = Open("usb:sn:R2");
    registry.AddCyIntrEp(cywrapper::InterruptInEndPointOf(registry.GetCyDevice(), 0x82), 0x82);
    auto& ep = registry.GetCyIntrEp(0x82);
    std::promise<std::string> outcome;
    auto done = outcome.get_future();
    std::thread reader([&] {
        unsigned char record[10];
        try {
            // The time-out of 60 s is far longer than the 5 s waited below, so a wake-up seen in
            // that time cannot be the time-out itself.
            cywrapper::InterruptRead(ep, record, 10, 60000);
            outcome.set_value("completed");
        } catch (const std::exception& e) {
            outcome.set_value(std::string("failed: ") + e.what());
        }
    });
    // Clearing before the read has been submitted would prove nothing, so the test first waits
    // until the device sees one pending transfer on 0x82.
    ASSERT_TRUE(emulated.WaitForPendingTransfers(0x82, 1, 5s));
    registry.ClearCyIntrEp();
    const bool woken = done.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(woken) << "the reader still waits after the endpoint was cleared";
    // If the reader was not woken, a full 10-byte record lets its read complete; without it join()
    // would block until the 60 s are over.
    if (!woken) emulated.PushIn(0x82, {.bytes = std::vector<std::uint8_t>(10, 0)});
    reader.join();
    EXPECT_THAT(done.get(), HasSubstr("failed"));
}

// --- boot loader ----------------------------------------------------------------------------

TEST_F(RequestsOnEmulator, BootLoaderIdentityAndDownloadFromTheLibrary) {
    vexo_emu::DeviceProfile profile = Profile(5, "B1");
    profile.boot_loader = true;
    profile.boot_loader_version = {1, 2, 3, 4};
    vexo_emu::Device& device = Attach(profile);
    vexo_cyusb::BootloaderRequests boot(Open("usb:sn:B1"));

    EXPECT_EQ(boot.GetFirmwareId(), "BNDK BL");
    vexo_usbdev::FirmwareVersion version;
    boot.GetFirmwareVersion(version);
    EXPECT_EQ(version.Parts, (std::array<std::uint16_t, 4>{1, 2, 3, 4}));
    EXPECT_TRUE(boot.IsBootCodeRunning());

    vexo_cyusb::FirmwareImageProvider images;
    const auto image = images.FindInResourcesAndGetData(vexo_usbdev::DeviceType::brindak_v3_2);
    ASSERT_TRUE(image.has_value());
    // The provider's tuple is passed on in reverse order: element 1 first, then element 0.
    boot.DownloadFromResource(std::get<1>(*image), std::get<0>(*image));
    // The switch to the application happens some time after the download returns, so the state is
    // waited for. The device's last boot error is printed if it does not come.
    ASSERT_TRUE(device.WaitForState(vexo_emu::ControllerState::kApplication, 5s)) << device.LastBootError();
    EXPECT_FALSE(boot.IsBootCodeRunning());
    // The same request object and registry now reach the application, whose identifier lacks the "
    // BL" ending of the boot loader's.
    EXPECT_EQ(boot.GetFirmwareId(), "BNDK");
}

TEST_F(RequestsOnEmulator, FirmwareIdentifierRules) {
    vexo_emu::Device& device = Attach(Profile(5, "B2"));
    vexo_cyusb::BootloaderRequests boot(Open("usb:sn:B2"));
    // All 32 bytes are filled and there is no terminating zero, so the string must be bounded by
    // the reply length.
    device.ReplaceReply({.request = 0xB0}, std::vector<std::uint8_t>(32, 'X'), 1);
    EXPECT_EQ(boot.GetFirmwareId(), std::string(32, 'X'));
    // Only the first byte of each pair counts: 0x01, 0xFF gives 1, not 0xFF01.
    device.ReplaceReply({.request = 0xC8}, {1, 0xFF, 2, 0xFF, 3, 0xFF, 4, 0xFF}, 1);
    vexo_usbdev::FirmwareVersion version;
    boot.GetFirmwareVersion(version);
    EXPECT_EQ(version.Parts, (std::array<std::uint16_t, 4>{1, 2, 3, 4}));
    // A stall is reported here as plain "stalled", without an explanation from the status word.
    device.StallRequest({.request = 0xB0}, 1);
    EXPECT_THAT([&] { boot.GetFirmwareId(); }, ThrowsMessage<std::runtime_error>(StrEq("stalled")));
    // The application stalls the boot loader's check request.
    EXPECT_FALSE(boot.IsBootCodeRunning());
}

}  // namespace

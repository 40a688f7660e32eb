// Control transfers through libusb: standard requests, the controller's own vendor requests,
// the status word, and the injected faults (short, zero-length, stalled, unanswered replies).
#include <libusb-1.0/libusb.h>

#include <cstring>

#include "libusb_fixture.hpp"

namespace vexo_emu::test {
namespace {

// These tests drive one emulated device over its control endpoint and check both ends: the byte
// count or error libusb hands the host, and what the device recorded in its log, status word, halt
// flags or pending transfers. The fixture attaches the device before libusb starts, opens it by
// serial and clears the log before the test body runs. Injected faults are armed first and used up
// by matching requests, so the order of transfers within a test is part of what it checks. All but
// one test use the blocking call; the timeout test submits an asynchronous transfer so it can see
// the bytes that arrived before the timeout.
constexpr unsigned kTimeoutMs = 1000;

class ControlTest : public LibusbTest {
protected:
    // The log is cleared last, so that index 0 is the first request made by the test itself and
    // not one sent while the device was being opened.
    void SetUp() override {
        DeviceProfile profile;
        profile.device_type = 5;
        profile.serial = "CTRL1";
        device_ = &emulator_.Attach(profile);
        StartLibusb();
        handle_ = Open("CTRL1");
        ASSERT_TRUE(handle_);
        device_->ClearControlLog();
    }
    // The handle goes first because libusb wants its handles closed before their context is shut
    // down.
    void TearDown() override {
        handle_.reset();
        LibusbTest::TearDown();
    }

    // 0xC0 means device to host, vendor type, device recipient. The result is the number of bytes
    // received, or a negative libusb error, so a short reply shows up as a smaller count and not
    // as a failure.
    int VendorIn(std::uint8_t request, std::uint8_t* data, std::uint16_t length,
                 unsigned timeout = kTimeoutMs) {
        return libusb_control_transfer(handle_.get(), 0xC0, request, 0, 0, data, length, timeout);
    }

    Device* device_ = nullptr;
    Handle handle_;
};

TEST_F(ControlTest, ApplicationAnswersItsIdentifierAndVersion) {
    std::uint8_t id[32];
    // The non-zero fill lets the loop below prove that the device really sent zeros in bytes 4 to
    // 31.
    std::memset(id, 0xEE, sizeof id);
    ASSERT_EQ(VendorIn(0xB0, id, 32), 32);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(id)), "BNDK");
    for (std::size_t i = 4; i < 32; ++i) EXPECT_EQ(id[i], 0) << i;

    std::uint8_t version[8] = {};
    ASSERT_EQ(VendorIn(0xC8, version, 8), 8);
    EXPECT_EQ(version[0], 1);
    EXPECT_EQ(version[2], 3);
    EXPECT_EQ(version[4], 4);
    EXPECT_EQ(version[6], 0);

    // The boot loader's RAM access is gone once the application runs.
    std::uint8_t presence = 0;
    // libusb reports a stalled control request as a pipe error, so this is a refusal and not a
    // timeout.
    EXPECT_EQ(VendorIn(0xA0, &presence, 1), LIBUSB_ERROR_PIPE);
}

TEST_F(ControlTest, RepliesFullShortEmptyAndStalled) {
    device_->ShortReply({.request = 0xB0}, 2, 1);
    device_->ReplaceReply({.request = 0xD0}, {}, 1);
    device_->StallRequest({.request = 0xD1}, 1);
    struct Case {
        const char* name;
        std::uint8_t request;
        int expected;
    };
    // The order matters because each fault is armed for one request. The first 0xB0 takes the
    // 2-byte fault and the second gets the normal 32 bytes; the first 0xD1 takes the injected
    // stall and the second is refused by the device itself.
    const Case cases[] = {
        {"short", 0xB0, 2},
        {"full after the one-shot fault", 0xB0, 32},
        {"zero-length reply", 0xD0, 0},
        {"stalled", 0xD1, LIBUSB_ERROR_PIPE},
        {"unknown request stalls too", 0xD1, LIBUSB_ERROR_PIPE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint8_t buffer[32] = {};
        EXPECT_EQ(VendorIn(c.request, buffer, 32), c.expected);
    }
    const auto log = device_->ControlLog();
    ASSERT_GE(log.size(), std::size(cases));
    EXPECT_EQ(log[0].reply_length, 2u);
    EXPECT_EQ(log[3].outcome, ControlReply::Kind::kStall);
}

TEST_F(ControlTest, StatusWordExplainsARefusedRequest) {
    // The probe (OUT, no data) succeeds while the word is 0.
    EXPECT_EQ(libusb_control_transfer(handle_.get(), 0x40, 0x00, 0, 0, nullptr, 0, kTimeoutMs), 0);
    // An unknown vendor request is refused with FX3 error 64, read back once.
    std::uint8_t data[4] = {};
    EXPECT_EQ(libusb_control_transfer(handle_.get(), 0x40, 0x42, 0, 0, nullptr, 0, kTimeoutMs), LIBUSB_ERROR_PIPE);
    // The same probe that succeeded above now stalls, because the refusal left a non-zero word
    // behind.
    EXPECT_EQ(libusb_control_transfer(handle_.get(), 0x40, 0x00, 0, 0, nullptr, 0, kTimeoutMs), LIBUSB_ERROR_PIPE);
    ASSERT_EQ(libusb_control_transfer(handle_.get(), 0xC0, 0x00, 0, 0, data, 4, kTimeoutMs), 4);
    // The word arrives low byte first: 0x40, 0, 0, 0 gives 0x40, which is 64. Reading it also
    // clears it, as the next check shows.
    EXPECT_EQ(data[0] | (data[1] << 8) | (data[2] << 16) | (data[3] << 24), 0x40);
    EXPECT_EQ(device_->StatusWord(), 0u);

    device_->StallRequest({.request = 0x43}, 1, 0x01000008);
    EXPECT_EQ(libusb_control_transfer(handle_.get(), 0x40, 0x43, 0, 0, nullptr, 0, kTimeoutMs), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(device_->StatusWord(), 0x01000008u);
}

TEST_F(ControlTest, VendorHandlerSeesOutDataAndAnswersIn) {
    std::vector<std::uint8_t> seen;
    device_->SetVendorHandler([&](const SetupPacket& setup, std::span<const std::uint8_t> out)
                                  -> std::optional<ControlReply> {
        if (setup.request != 0xB1) return std::nullopt;
        if (!setup.IsIn()) {
            seen.assign(out.begin(), out.end());
            return ControlReply::Ack();
        }
        // The low bytes of wValue and wIndex are echoed, so 0x10 and 0x20 coming back prove that
        // the setup fields reached the handler.
        return ControlReply::Data({static_cast<std::uint8_t>(setup.value), static_cast<std::uint8_t>(setup.index), 7, 8});
    });
    std::uint8_t out[4] = {1, 2, 3, 4};
    EXPECT_EQ(libusb_control_transfer(handle_.get(), 0x40, 0xB1, 0x10, 0x20, out, 4, kTimeoutMs), 4);
    EXPECT_EQ(seen, (std::vector<std::uint8_t>{1, 2, 3, 4}));
    std::uint8_t in[4] = {};
    EXPECT_EQ(libusb_control_transfer(handle_.get(), 0xC0, 0xB1, 0x10, 0x20, in, 4, kTimeoutMs), 4);
    EXPECT_EQ(in[0], 0x10);
    EXPECT_EQ(in[1], 0x20);
    EXPECT_EQ(in[3], 8);
}

TEST_F(ControlTest, StandardRequests) {
    std::uint8_t status[2] = {0xFF, 0xFF};
    EXPECT_EQ(libusb_control_transfer(handle_.get(), 0x80, LIBUSB_REQUEST_GET_STATUS, 0, 0, status, 2, kTimeoutMs), 2);
    EXPECT_EQ(status[0] | status[1], 0);
    device_->Halt(0x81);
    // 0x82 addresses an endpoint, named in wIndex. Bit 0 of the first status byte is the halt
    // flag, so a halted 0x81 answers 1.
    EXPECT_EQ(libusb_control_transfer(handle_.get(), 0x82, LIBUSB_REQUEST_GET_STATUS, 0, 0x81, status, 2, kTimeoutMs), 2);
    EXPECT_EQ(status[0], 1);
    ASSERT_EQ(libusb_clear_halt(handle_.get(), 0x81), 0);
    EXPECT_FALSE(device_->IsHalted(0x81));
    EXPECT_EQ(device_->ClearHaltCount(0x81), 1);

    std::uint8_t languages[4] = {};
    // String index 0 holds the language list: a length byte, a type byte, then one 16-bit
    // identifier, 4 bytes in all.
    ASSERT_EQ(libusb_get_string_descriptor(handle_.get(), 0, 0, languages, sizeof languages), 4);
    EXPECT_EQ(languages[2] | (languages[3] << 8), 0x0409);
    std::uint8_t text[64];
    EXPECT_EQ(libusb_get_string_descriptor(handle_.get(), 9, 0x0409, text, sizeof text), LIBUSB_ERROR_PIPE);
}

TEST_F(ControlTest, UnansweredRequestTimesOutKeepingPartialBytes) {
    device_->NoReply({.request = 0xB0}, 1, {'B', 'N'});
    // An asynchronous control transfer carries its 8 setup bytes at the front of the buffer, so
    // the reply starts at that offset and the actual length of 2 leaves the setup out.
    std::vector<std::uint8_t> buffer(LIBUSB_CONTROL_SETUP_SIZE + 32, 0);
    libusb_fill_control_setup(buffer.data(), 0xC0, 0xB0, 0, 0, 32);
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    Completion result;
    libusb_fill_control_transfer(transfer, handle_.get(), buffer.data(), OnDone, &result, 100);
    ASSERT_EQ(libusb_submit_transfer(transfer), 0);
    // The 5 second wait is far longer than the transfer's own 100 ms, so it is the transfer that
    // times out first.
    ASSERT_TRUE(HandleEventsUntil(&result.done, std::chrono::seconds(5)));
    EXPECT_EQ(result.status, LIBUSB_TRANSFER_TIMED_OUT);
    EXPECT_EQ(result.actual, 2);
    EXPECT_EQ(buffer[LIBUSB_CONTROL_SETUP_SIZE], 'B');
    EXPECT_EQ(buffer[LIBUSB_CONTROL_SETUP_SIZE + 1], 'N');
    libusb_free_transfer(transfer);
    EXPECT_EQ(device_->PendingTransfers(0), 0u);

    // The device answers again afterwards.
    std::uint8_t id[32] = {};
    EXPECT_EQ(VendorIn(0xB0, id, 32), 32);
}

}  // namespace
}  // namespace vexo_emu::test

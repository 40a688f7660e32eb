// The Board extension point: vendor requests the controller does not own, bulk OUT data, the
// application start after a boot download, and a board feeding its IN endpoint from inside a
// request (on the URB engine's thread).
#include <libusb-1.0/libusb.h>

#include <atomic>

#include "boot_image_sections.hpp"
#include "libusb_fixture.hpp"
#include "vexo_firmware/images.hpp"

namespace vexo_emu::test {
namespace {

// Checks what an emulated device passes to its attached board and what the host sees of the
// board's answers. Control requests and bulk data travel from libusb through the device into the
// board's callbacks, and the return values there decide between success and a stall. Each test
// then compares the libusb result with what the board recorded or with the state of the device.
constexpr unsigned kTimeoutMs = 1000;

class RecordingBoard : public Board {
public:
    // An empty optional means the board does not know the request, which the host sees as
    // LIBUSB_ERROR_PIPE; a reply completes the transfer, even a bare acknowledgement.
    std::optional<ControlReply> HandleVendorRequest(const SetupPacket& setup, std::span<const std::uint8_t> out,
                                                    DeviceSide& device) override {
        switch (setup.request) {
        case 0x30:  // register read
            return ControlReply::Data({register_value});
        case 0x31:  // register write
            register_value = out.empty() ? 0 : out[0];
            return ControlReply::Ack();
        case 0x32:  // "start": data appear on the stream endpoint
            // Queued before the acknowledgement is returned, so the bytes are already waiting when
            // the host's control transfer completes.
            device.PushIn(0x81, {.bytes = {0xD0, 0xD1, 0xD2}});
            return ControlReply::Ack();
        default:
            return std::nullopt;
        }
    }
    // Counts before deciding, so refused bytes are part of out_bytes as well. The empty check must
    // come first, because data[0] does not exist for a zero-length transfer, which is accepted.
    bool OnBulkOut(std::uint8_t endpoint, std::span<const std::uint8_t> data, DeviceSide&) override {
        out_bytes += data.size();
        return data.empty() || data[0] != 0xFF;  // a frame starting 0xFF is refused
    }
    // Adds the type instead of 1 so that one number proves both count and type: a single start of
    // type 6 gives 6, a second would give 12.
    void OnApplicationStarted(DeviceSide& device) override { starts += device.DeviceType(); }

    std::uint8_t register_value = 0;
    std::atomic<std::size_t> out_bytes{0};
    std::atomic<int> starts{0};
};

class BoardTest : public LibusbTest {
protected:
    // Installs the board before libusb starts, so it is in place for the first request from the
    // host. The returned pointer does not own the board, which has been moved into the device.
    // ASSERT_TRUE needs a void function, so callers must check handle_ themselves.
    RecordingBoard* Start(int type, bool boot) {
        DeviceProfile profile;
        profile.device_type = type;
        profile.serial = "BOARD";
        profile.boot_loader = boot;
        device_ = &emulator_.Attach(profile);
        auto board = std::make_unique<RecordingBoard>();
        RecordingBoard* raw = board.get();
        device_->SetBoard(std::move(board));
        StartLibusb();
        handle_ = Open("BOARD");
        EXPECT_TRUE(handle_);
        return raw;
    }
    void TearDown() override {
        // libusb wants a handle closed before its context is exited, so this precedes the base
        // teardown.
        handle_.reset();
        LibusbTest::TearDown();
    }
    Device* device_ = nullptr;
    Handle handle_;
};

TEST_F(BoardTest, VendorRequestsReachTheBoardAndUnknownOnesAreRefused) {
    RecordingBoard* board = Start(5, false);
    ASSERT_TRUE(handle_);
    std::uint8_t value = 0x5C;
    EXPECT_EQ(libusb_control_transfer(handle_.get(), 0x40, 0x31, 0, 0, &value, 1, kTimeoutMs), 1);
    value = 0;
    EXPECT_EQ(libusb_control_transfer(handle_.get(), 0xC0, 0x30, 0, 0, &value, 1, kTimeoutMs), 1);
    EXPECT_EQ(value, 0x5C);
    EXPECT_EQ(board->register_value, 0x5C);

    EXPECT_EQ(libusb_control_transfer(handle_.get(), 0xC0, 0x77, 0, 0, &value, 1, kTimeoutMs), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(device_->StatusWord(), 0x40u);

    // The board feeds its stream endpoint while it handles a request.
    ASSERT_EQ(libusb_claim_interface(handle_.get(), 0), 0);
    EXPECT_EQ(libusb_control_transfer(handle_.get(), 0x40, 0x32, 0, 0, nullptr, 0, kTimeoutMs), 0);
    std::uint8_t data[16] = {};
    int transferred = 0;
    EXPECT_EQ(libusb_bulk_transfer(handle_.get(), 0x81, data, sizeof data, &transferred, kTimeoutMs), 0);
    EXPECT_EQ(transferred, 3);
    EXPECT_EQ(data[2], 0xD2);
    libusb_release_interface(handle_.get(), 0);
}

TEST_F(BoardTest, RefusedOutDataStallsTheEndpoint) {
    RecordingBoard* board = Start(7, false);
    ASSERT_TRUE(handle_);
    ASSERT_EQ(libusb_claim_interface(handle_.get(), 0), 0);
    std::vector<std::uint8_t> good(512, 0x01), bad(512, 0xFF);
    int transferred = 0;
    EXPECT_EQ(libusb_bulk_transfer(handle_.get(), 0x01, good.data(), 512, &transferred, kTimeoutMs), 0);
    EXPECT_EQ(libusb_bulk_transfer(handle_.get(), 0x01, bad.data(), 512, &transferred, kTimeoutMs), LIBUSB_ERROR_PIPE);
    EXPECT_TRUE(device_->IsHalted(0x01));
    EXPECT_EQ(board->out_bytes.load(), 1024u);
    EXPECT_EQ(device_->TakeOut(0x01).size(), 1u);  // only the accepted transfer
    ASSERT_EQ(libusb_clear_halt(handle_.get(), 0x01), 0);
    EXPECT_EQ(libusb_bulk_transfer(handle_.get(), 0x01, good.data(), 512, &transferred, kTimeoutMs), 0);
    libusb_release_interface(handle_.get(), 0);
}

TEST_F(BoardTest, ApplicationStartIsAnnouncedAfterTheJump) {
    RecordingBoard* board = Start(6, true);
    ASSERT_TRUE(handle_);
    EXPECT_EQ(board->starts.load(), 0);
    // Request-level download of the matching image, without read-back.
    const auto image = vexo_firmware::EmbeddedImage(6);
    std::uint32_t entry = 0;
    for (const Section& section : Sections(image, &entry)) {
        for (std::uint32_t offset = 0; offset < section.data.size(); offset += 512) {
            const auto length = static_cast<std::uint16_t>(std::min<std::size_t>(512, section.data.size() - offset));
            std::vector<std::uint8_t> chunk(section.data.begin() + offset, section.data.begin() + offset + length);
            const std::uint32_t a = section.address + offset;
            // The target address is split over the setup packet: 0x40012200 would give value
            // 0x2200 and index 0x4001.
            ASSERT_EQ(libusb_control_transfer(handle_.get(), 0x40, 0xA0, a & 0xFFFF, a >> 16, chunk.data(), length,
                                              kTimeoutMs),
                      length);
        }
    }
    // A zero-length transfer of the same request, aimed at the entry point, is the jump; it
    // carries no data.
    EXPECT_EQ(libusb_control_transfer(handle_.get(), 0xC0, 0xA0, entry & 0xFFFF, entry >> 16, nullptr, 0, kTimeoutMs), 0);
    EXPECT_EQ(device_->State(), ControllerState::kApplication);
    EXPECT_EQ(board->starts.load(), 6);  // once, with the device's type
}

}  // namespace
}  // namespace vexo_emu::test

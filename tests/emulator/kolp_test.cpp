// The second family's own requests: fast shift registers, chip layout, bias, single and
// continuous frames, and the pixel matrix written on 0x01 and read back on 0x81.
#include "vendor_fixture.hpp"

namespace vexo_emu::test {
namespace {

constexpr std::size_t kFrame = KolpBoard::kFrameBytesPerChip;
constexpr std::size_t kMatrix = KolpBoard::kMatrixBytesPerChip;

class KolpTest : public VendorTest {
protected:
    // The second family reads its word directly, without the probe.
    std::uint32_t Word() { return ReadStatus().value_or(0xDEAD); }
    // One bulk IN transfer: its length, or a libusb error.
    int BulkIn(std::vector<std::uint8_t>& buffer, unsigned timeout = kTimeoutMs) {
        int n = 0;
        const int rc = libusb_bulk_transfer(handle_.get(), 0x81, buffer.data(), static_cast<int>(buffer.size()), &n,
                                            timeout);
        return rc == 0 ? n : rc;
    }
    void SetUp() override {}
    void StartClaimed(unsigned chips) {
        Start(3, chips);
        ASSERT_EQ(libusb_claim_interface(handle_.get(), 0), 0);
    }
};

TEST_F(KolpTest, FastShiftRegistersPerChipAndTheLayout) {
    StartClaimed(4);
    KolpBoard& kolp = device_->Kolp();
    for (std::uint8_t chip = 0; chip < 4; ++chip) {
        std::vector<std::uint8_t> image(32);
        for (std::size_t i = 0; i < 32; ++i) image[i] = static_cast<std::uint8_t>(chip * 32 + i);
        ASSERT_TRUE(Out(0x16, 0, static_cast<std::uint16_t>(chip << 8), image));
        EXPECT_EQ(Word(), 0u);
        EXPECT_EQ(In(0x16, 0, static_cast<std::uint16_t>(chip << 8), 32), image);
        EXPECT_EQ(kolp.Fsr(chip)[31], image[31]);
    }
    EXPECT_FALSE(In(0x16, 0, 0x0400, 32));
    EXPECT_EQ(Word(), 0x04000004u);  // chip index out of range
    EXPECT_FALSE(Out(0x16, 0, 0x0000, std::vector<std::uint8_t>(31)));
    EXPECT_EQ(Word(), 0x40u);

    auto layout = In(0x15, 0, 0, 256);
    ASSERT_TRUE(layout && layout->size() == 256);
    EXPECT_EQ(As<std::uint32_t>(*layout, 0), 2u);
    EXPECT_EQ(As<std::uint32_t>(*layout, 4), 2u);
    EXPECT_EQ(std::vector<std::uint8_t>(layout->begin() + 8, layout->begin() + 12),
              (std::vector<std::uint8_t>{0, 1, 2, 3}));
    kolp.SetChipLayout(4, 1, {9, 8, 7, 6});
    layout = In(0x15, 0, 0, 256);
    ASSERT_TRUE(layout && layout->size() == 256);
    EXPECT_EQ(As<std::uint32_t>(*layout, 0), 4u);
    EXPECT_EQ((*layout)[8], 9);
    EXPECT_EQ((*layout)[11], 6);
    // A layout the library must refuse (16 x 16 positions) is sent as given.
    std::vector<std::uint8_t> big(256, 0);
    big[0] = 16;
    big[4] = 16;
    kolp.SetLayoutReply(big);
    EXPECT_EQ(In(0x15, 0, 0, 256), big);
}

TEST_F(KolpTest, BiasRangeErrors) {
    StartClaimed(1);
    device_->Kolp().SetBiasRange(-10.0f, 50.0f);
    struct Case {
        float volts;
        bool accepted;
        std::uint32_t word;
    };
    const Case cases[] = {{25.5f, true, 0}, {50.5f, false, 0x04000000}, {-10.5f, false, 0x04000001},
                          {-10.0f, true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.volts);
        EXPECT_EQ(Out(0x10, 0, 0, Bytes(c.volts)), c.accepted);
        EXPECT_EQ(Word(), c.word);
    }
    EXPECT_EQ(As<float>(*In(0x10, 0, 0, 4)), -10.0f);
    EXPECT_EQ(device_->Kolp().Bias(), -10.0f);
}

TEST_F(KolpTest, SingleFrameIsOneFramePerChipThenAnEmptyTransfer) {
    StartClaimed(4);
    std::vector<std::uint8_t> buffer(kFrame);
    EXPECT_EQ(BulkIn(buffer, 50), LIBUSB_ERROR_TIMEOUT);  // nothing before the request
    ASSERT_TRUE(Out(0x19, 0, 0, Bytes(0.01f)));
    EXPECT_EQ(Word(), 0u);
    // Each chip's frame: pixel 0 is the exposure's number, pixel 1 tells the chip.
    for (int chip = 0; chip < 4; ++chip) {
        ASSERT_EQ(BulkIn(buffer), static_cast<int>(kFrame));
        EXPECT_EQ(buffer[0] | (buffer[1] << 8), 0);
        EXPECT_EQ(buffer[2] | (buffer[3] << 8), 1 + chip);
    }
    EXPECT_EQ(BulkIn(buffer), 0);
    EXPECT_EQ(BulkIn(buffer, 50), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(device_->Kolp().FramesSent(), 4u);
    // The next exposure has the next number.
    ASSERT_TRUE(Out(0x19, 0, 0, Bytes(0.01f)));
    for (int chip = 0; chip < 4; ++chip) {
        ASSERT_EQ(BulkIn(buffer), static_cast<int>(kFrame));
        EXPECT_EQ(buffer[0] | (buffer[1] << 8), 1);
        EXPECT_EQ(buffer[2] | (buffer[3] << 8), 1 + chip);
    }
    EXPECT_EQ(BulkIn(buffer), 0);
    EXPECT_EQ(device_->Kolp().FramesSent(), 8u);
    EXPECT_FLOAT_EQ(device_->Kolp().LastShutterTime(), 0.01f);
    EXPECT_FALSE(Out(0x19, 0, 0, Bytes(-1.0f)));
    EXPECT_EQ(Word(), 0x40u);
}

TEST_F(KolpTest, ContinuousFramesRunUntilStopped) {
    StartClaimed(1);
    std::vector<std::uint8_t> frame(kFrame);
    for (std::size_t i = 0; i < kFrame; ++i) frame[i] = static_cast<std::uint8_t>(i * 13);
    device_->Kolp().SetFrameContent(frame);
    ASSERT_TRUE(Out(0x1B, 0, 0, Bytes(0.5f)));
    EXPECT_TRUE(device_->Kolp().Running());
    std::vector<std::uint8_t> buffer(kFrame);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(BulkIn(buffer), static_cast<int>(kFrame));
        EXPECT_EQ(buffer, frame);
    }
    EXPECT_TRUE(device_->Kolp().WaitForFrames(5, std::chrono::seconds(30)));
    ASSERT_TRUE(Out(0x1C, 0, 0));
    EXPECT_FALSE(device_->Kolp().Running());
    EXPECT_EQ(BulkIn(buffer, 50), LIBUSB_ERROR_TIMEOUT);
}

TEST_F(KolpTest, PacedFramesComeOneShutterTimeApart) {
    StartClaimed(1);
    device_->Kolp().SetFramePacing(true);
    ASSERT_TRUE(Out(0x1B, 0, 0, Bytes(0.4f)));
    std::vector<std::uint8_t> buffer(kFrame);
    EXPECT_EQ(BulkIn(buffer), static_cast<int>(kFrame));  // the first at once
    EXPECT_EQ(BulkIn(buffer, 50), LIBUSB_ERROR_TIMEOUT);   // the next is not due yet
    EXPECT_EQ(BulkIn(buffer, 3000), static_cast<int>(kFrame));
    EXPECT_EQ(device_->Kolp().FramesSent(), 2u);
    ASSERT_TRUE(Out(0x1C, 0, 0));
    // Stopped while the pacer waits for the next frame; the device goes away with it running too.
    ASSERT_TRUE(Out(0x1B, 0, 0, Bytes(10.0f)));
    EXPECT_EQ(BulkIn(buffer), static_cast<int>(kFrame));
}

// A frame interval (the launcher's "fps" and "frame_interval") paces hardware frames whatever
// the shutter time: the first comes at once, the next not before the interval.
TEST_F(KolpTest, AFrameIntervalPacesFramesWhateverTheShutter) {
    StartClaimed(1);
    device_->Kolp().SetFrameInterval(std::chrono::seconds(30));
    ASSERT_TRUE(Out(0x1B, 0, 0, Bytes(0.0f)));
    std::vector<std::uint8_t> buffer(kFrame);
    EXPECT_EQ(BulkIn(buffer), static_cast<int>(kFrame));
    EXPECT_EQ(BulkIn(buffer, 100), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(device_->Kolp().FramesSent(), 1u);
    // Stopped while the pacer waits; without the interval frames follow as fast as they are read.
    ASSERT_TRUE(Out(0x1C, 0, 0));
    device_->Kolp().SetFrameInterval(std::chrono::microseconds(0));
    ASSERT_TRUE(Out(0x1B, 0, 0, Bytes(0.0f)));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(BulkIn(buffer), static_cast<int>(kFrame));
    ASSERT_TRUE(Out(0x1C, 0, 0));
}

// A device whose profile asks for periodic monitor records reports every ADC item, by its
// position and with its value, round after round, and a changed value in a later round.
TEST_F(KolpTest, PeriodicMonitorRecordsReportEveryAdcItem) {
    DeviceProfile profile = ParseDeviceProfile("type=8,serial=VENDOR,items=1,monitor_period=20");
    device_ = &emulator_.Attach(profile);
    StartLibusb();
    handle_ = Open("VENDOR");
    ASSERT_TRUE(handle_);
    ASSERT_EQ(libusb_claim_interface(handle_.get(), 0), 0);
    const std::vector<AdcItem> adcs = device_->Items().Adcs();
    ASSERT_GT(adcs.size(), 6u) << "more records than one transfer holds";
    // Reads records until `done` holds for one, within a bounded number of transfers.
    auto read_until = [&](auto done) {
        std::vector<std::uint8_t> packet(64);
        for (int transfer = 0; transfer < 1000; ++transfer) {
            int n = 0;
            if (libusb_interrupt_transfer(handle_.get(), 0x82, packet.data(), 64, &n, kTimeoutMs) != 0) break;
            EXPECT_EQ(n % 10, 0) << "whole records only";
            for (int at = 0; at + 10 <= n; at += 10) {
                float value = 0;
                std::memcpy(&value, &packet[at + 2], 4);
                EXPECT_EQ(packet[at + 1], 0x09) << "valid and available";
                if (done(packet[at], value)) return true;
            }
        }
        return false;
    };
    std::vector<bool> seen(adcs.size());
    std::size_t left = adcs.size();
    EXPECT_TRUE(read_until([&](std::uint8_t index, float value) {
        EXPECT_LT(index, adcs.size());
        if (index >= adcs.size()) return true;
        EXPECT_EQ(value, adcs[index].value) << adcs[index].name;
        if (!seen[index]) seen[index] = true, --left;
        return left == 0;
    }));
    const std::uint16_t changed = device_->Items().AdcIndex(adcs.back().name);
    device_->Items().SetAdcValue(adcs.back().name, 1234.5f);
    EXPECT_TRUE(read_until([&](std::uint8_t index, float value) { return index == changed && value == 1234.5f; }));
}

TEST_F(KolpTest, PixelMatrixIsReadBackAsSixteenBitWords) {
    for (unsigned chips : {1u, 4u}) {
        SCOPED_TRACE(chips);
        if (handle_) {
            libusb_release_interface(handle_.get(), 0);
            handle_.reset();
            LibusbTest::TearDown();
            list_ = nullptr;
            ctx_ = nullptr;
            device_->Unplug();
        }
        DeviceProfile profile;
        profile.device_type = 8;
        profile.serial = "KOLP" + std::to_string(chips);
        profile.chips = chips;
        device_ = &emulator_.Attach(profile);
        StartLibusb();
        handle_ = Open(*profile.serial);
        ASSERT_TRUE(handle_);
        ASSERT_EQ(libusb_claim_interface(handle_.get(), 0), 0);

        std::vector<std::uint8_t> matrix(chips * kMatrix);
        for (std::size_t i = 0; i < matrix.size(); ++i) matrix[i] = static_cast<std::uint8_t>((i * 7 + i / 65536) & 0x3F);
        device_->Kolp().CorruptReadBackPixel(5);
        ASSERT_TRUE(Out(0x1A, 0, 0));
        for (std::size_t offset = 0; offset < matrix.size(); offset += kMatrix) {
            int n = 0;
            ASSERT_EQ(libusb_bulk_transfer(handle_.get(), 0x01, matrix.data() + offset, kMatrix, &n, kTimeoutMs), 0);
            EXPECT_EQ(n, static_cast<int>(kMatrix));
        }
        std::vector<std::uint8_t> read_back;
        std::vector<std::uint8_t> buffer(kFrame);
        for (int i = 0; i < 8; ++i) {
            const int n = BulkIn(buffer);
            ASSERT_GE(n, 0);
            if (n == 0) break;
            read_back.insert(read_back.end(), buffer.begin(), buffer.begin() + n);
        }
        ASSERT_EQ(read_back.size(), 2 * matrix.size());
        EXPECT_EQ(device_->Kolp().LastMatrix(), matrix);
        std::size_t bad = 0;
        for (std::size_t c = 0; c < chips; ++c)
            for (std::size_t i = 0; i < kMatrix; ++i) {
                const std::size_t word_at = c * kMatrix + i;
                const std::size_t from = chips == 4 ? 8 * (i / 2) + 2 * c + (i % 2) : word_at;
                const int word = read_back[2 * word_at] | (read_back[2 * word_at + 1] << 8);
                if ((word >> 6) != matrix[from]) {
                    ++bad;
                    EXPECT_EQ(word_at, 5u);
                }
            }
        EXPECT_EQ(bad, 1u);
    }
    libusb_release_interface(handle_.get(), 0);
}

}  // namespace
}  // namespace vexo_emu::test

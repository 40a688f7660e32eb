// The first family's packet source on 0x81 (shutter ends as short or zero-length transfers,
// continuous streaming, the pixel-configuration read-back), monitor records on 0x82, and
// unplugging while the host waits on either.
#include <future>

#include "vendor_fixture.hpp"

namespace vexo_emu::test {
namespace {

constexpr std::size_t kTransfer = 15360 * 4;  // the host picks the transfer size

class StreamTest : public VendorTest {
protected:
    void StartClaimed(int type) {
        Start(type);
        ASSERT_EQ(libusb_claim_interface(handle_.get(), 0), 0);
    }
    void TearDown() override {
        if (handle_) libusb_release_interface(handle_.get(), 0);
        VendorTest::TearDown();
    }
    // Lengths of the transfers until one comes back short (or `limit` transfers).
    std::vector<int> ReadShutter(std::size_t transfer = kTransfer, int limit = 64) {
        std::vector<int> lengths;
        std::vector<std::uint8_t> buffer(transfer);
        for (int i = 0; i < limit; ++i) {
            int n = 0;
            const int rc = libusb_bulk_transfer(handle_.get(), 0x81, buffer.data(), static_cast<int>(transfer), &n,
                                                kTimeoutMs);
            if (rc != 0) {
                lengths.push_back(rc);
                break;
            }
            lengths.push_back(n);
            if (static_cast<std::size_t>(n) < transfer) break;
        }
        return lengths;
    }

    // The time packets (type 3, no TDC list) of a continuous stream of `bytes`, read with the
    // clock running on or not.
    std::vector<std::uint32_t> StreamTimes(PacketSource& source, bool continuous_time, std::size_t bytes) {
        source.SetContinuousTime(continuous_time);
        source.StartContinuous();
        std::vector<std::uint32_t> times;
        std::vector<std::uint8_t> buffer(kTransfer);
        for (std::size_t read = 0; read < bytes; read += kTransfer) {
            int n = 0;
            EXPECT_EQ(libusb_bulk_transfer(handle_.get(), 0x81, buffer.data(), kTransfer, &n, kTimeoutMs), 0);
            EXPECT_EQ(n, static_cast<int>(kTransfer));
            if (n != static_cast<int>(kTransfer)) break;
            for (std::size_t at = 0; at < kTransfer; at += 6) {
                const bool control = (buffer[at + 5] >> 6) == 3, tdc = (buffer[at + 4] & 0x70) != 0;
                if (!control || tdc) continue;
                times.push_back(static_cast<std::uint32_t>(buffer[at] | buffer[at + 1] << 8 | buffer[at + 2] << 16 |
                                                           std::uint32_t{buffer[at + 3]} << 24));
            }
        }
        source.Stop();
        std::vector<std::uint8_t> rest(kTransfer);
        for (int i = 0, n = 1; i < 4 && n != 0; ++i)
            if (libusb_bulk_transfer(handle_.get(), 0x81, rest.data(), kTransfer, &n, kTimeoutMs) != 0) break;
        EXPECT_TRUE(source.WaitUntilIdle(std::chrono::seconds(30)));
        return times;
    }
};

TEST_F(StreamTest, ShutterEndsAreShortOrZeroLengthTransfers) {
    StartClaimed(5);
    PacketSource& source = device_->Packets();
    constexpr int kFull = static_cast<int>(kTransfer);
    struct Case {
        const char* what;
        std::size_t packets;
        std::vector<int> lengths;
    };
    const Case cases[] = {
        {"shorter than a transfer", 100, {600}},
        {"two and a bit", 2 * kTransfer / 6 + 1, {kFull, kFull, 6}},
        {"exactly two transfers", 2 * kTransfer / 6, {kFull, kFull, 0}},
        {"empty shutter", 0, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        source.OpenShutter(c.packets);
        EXPECT_EQ(ReadShutter(), c.lengths);
    }
    EXPECT_TRUE(source.WaitUntilIdle(std::chrono::seconds(30)));
    EXPECT_EQ(source.Ended(), std::size(cases));
    // Nothing queued: the host's transfer waits for its time-out.
    std::vector<std::uint8_t> buffer(kTransfer);
    int n = -1;
    EXPECT_EQ(libusb_bulk_transfer(handle_.get(), 0x81, buffer.data(), kTransfer, &n, 50), LIBUSB_ERROR_TIMEOUT);
}

TEST_F(StreamTest, QueuedShuttersKeepTheirBytesAndOrder) {
    StartClaimed(5);
    PacketSource& source = device_->Packets();
    std::vector<std::uint8_t> first(600), second(6);
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::uint8_t>(i);
    second = {1, 2, 3, 4, 5, 6};
    source.QueueShutter(first);
    source.QueueShutter(second);
    std::vector<std::uint8_t> buffer(kTransfer);
    int n = 0;
    ASSERT_EQ(libusb_bulk_transfer(handle_.get(), 0x81, buffer.data(), kTransfer, &n, kTimeoutMs), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n), first);
    ASSERT_EQ(libusb_bulk_transfer(handle_.get(), 0x81, buffer.data(), kTransfer, &n, kTimeoutMs), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n), second);
    // Pattern shutters carry the pre-generated stream.
    source.OpenShutter(10);
    ASSERT_EQ(libusb_bulk_transfer(handle_.get(), 0x81, buffer.data(), kTransfer, &n, kTimeoutMs), 0);
    ASSERT_EQ(n, 60);
    const auto pattern = source.Pattern();
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 60, pattern.begin()));
}

TEST_F(StreamTest, ContinuousStreamingEndsWithAZeroLengthTransferAtStop) {
    StartClaimed(5);
    PacketSource& source = device_->Packets();
    source.StartContinuous();
    EXPECT_EQ(ReadShutter(kTransfer, 10), std::vector<int>(10, static_cast<int>(kTransfer)));
    source.Stop();
    auto tail = ReadShutter(kTransfer, 4);
    ASSERT_FALSE(tail.empty());
    EXPECT_EQ(tail.back(), 0);  // perhaps after a transfer that was already being filled

    // A timed shutter: full transfers until it closes, then a short one.
    source.OpenShutterFor(std::chrono::milliseconds(20), 3);
    auto lengths = ReadShutter(kTransfer, 100000);
    ASSERT_FALSE(lengths.empty());
    EXPECT_EQ(lengths.back(), 18);
}

// The pattern repeats every few megabytes. Its clock starts again with each repetition unless
// it runs on, when every time packet of a long stream is later than the one before.
TEST_F(StreamTest, ContinuousTimeRunsTheClockOnFromOneRepetitionToTheNext) {
    StartClaimed(5);
    PacketSource& source = device_->Packets();
    // Two and a half repetitions of either pattern (about 3 MB each).
    const std::size_t bytes = 5 * source.Pattern().size() / 2;
    for (bool continuous : {false, true}) {
        SCOPED_TRACE(continuous ? "clock runs on" : "clock starts again");
        const auto times = StreamTimes(source, continuous, bytes);
        ASSERT_GT(times.size(), 100u);
        std::size_t steps_back = 0;
        for (std::size_t i = 1; i < times.size(); ++i) steps_back += times[i] < times[i - 1] ? 1 : 0;
        EXPECT_EQ(steps_back, continuous ? 0u : 2u);
        if (continuous) {
            // Moved on by whole repetitions of 31 x 0x10000 ticks, every 0x2000 ticks a time
            // packet (the hits' 16 time bits stay valid).
            EXPECT_EQ((times.back() - times.front()) % 0x2000, 0u);
            EXPECT_GT(times.back() - times.front(), 2u * 31 * 0x10000);
        }
    }
}

// A stop while a shutter is being sent ends it where it is: its closing (zero-length) transfer
// still goes out, and the shutter queued behind it is dropped.
TEST_F(StreamTest, StopEndsTheShutterBeingSentWithItsClosingTransfer) {
    StartClaimed(5);
    PacketSource& source = device_->Packets();
    constexpr int kFull = static_cast<int>(kTransfer);
    for (bool pattern : {false, true}) {
        SCOPED_TRACE(pattern ? "pattern shutter" : "queued bytes");
        if (pattern)
            source.OpenShutter(3 * kTransfer / 6);
        else
            source.QueueShutter(std::vector<std::uint8_t>(3 * kTransfer, 7));
        source.QueueShutter(std::vector<std::uint8_t>(60, 9));
        EXPECT_EQ(ReadShutter(kTransfer, 1), std::vector<int>{kFull});
        source.Stop();
        EXPECT_EQ(ReadShutter(), std::vector<int>{0});
        EXPECT_TRUE(source.WaitUntilIdle(std::chrono::seconds(30)));
    }
}

TEST_F(StreamTest, PixelConfigurationReadBackIsTypeOnePackets) {
    StartClaimed(5);
    std::vector<std::uint8_t> config(300);
    for (std::size_t i = 0; i < config.size(); ++i) config[i] = static_cast<std::uint8_t>(i);
    device_->Packets().QueuePixelConfigReadBack(config, 0x100);
    std::vector<std::uint8_t> buffer(kTransfer);
    int n = 0;
    ASSERT_EQ(libusb_bulk_transfer(handle_.get(), 0x81, buffer.data(), kTransfer, &n, kTimeoutMs), 0);
    ASSERT_EQ(n, 300 * 6);
    for (std::size_t i = 0; i < config.size(); ++i) {
        std::uint64_t packet = 0;
        for (int b = 0; b < 6; ++b) packet |= std::uint64_t{buffer[6 * i + b]} << (8 * b);
        EXPECT_EQ((packet >> 44) & 0xF, 0x4u);  // header 0x40-0x7F: type 1
        EXPECT_EQ((packet >> 14) & 0x3F, config[i] & 0x3Fu);
        EXPECT_EQ((packet >> 30) & 0xFFFF, 0x100 + i);
    }
}

TEST_F(StreamTest, MonitorRecordsCorruptTailsAndSilence) {
    StartClaimed(7);
    const MonitorRecord records[] = {MonitorRecord::Value(3, 1.5f, 100), MonitorRecord::Value(4, -2.9f, 101, true),
                                     MonitorRecord::Value(5, 9.0f, 102, false, true),
                                     MonitorRecord::Unavailable(6, 103), MonitorRecord::Invalid(7)};
    device_->PushMonitorRecords(records);
    std::vector<std::uint8_t> buffer(1024);
    int n = 0;
    ASSERT_EQ(libusb_interrupt_transfer(handle_.get(), 0x82, buffer.data(), 1024, &n, kTimeoutMs), 0);
    ASSERT_EQ(n, 50);
    // More records than one 64-byte packet holds travel in several transfers of whole records.
    std::vector<MonitorRecord> many(8, MonitorRecord::Value(1, 2.0f, 3));
    device_->PushMonitorRecords(many);
    std::vector<std::uint8_t> packet(64);
    int first = 0, second = 0;
    ASSERT_EQ(libusb_interrupt_transfer(handle_.get(), 0x82, packet.data(), 64, &first, kTimeoutMs), 0);
    ASSERT_EQ(libusb_interrupt_transfer(handle_.get(), 0x82, packet.data(), 64, &second, kTimeoutMs), 0);
    EXPECT_EQ(first, 60);
    EXPECT_EQ(second, 20);
    const std::uint8_t flags[] = {0x09, 0x0B, 0x0D, 0x08, 0x00};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(buffer[10 * i], 3 + i);
        EXPECT_EQ(buffer[10 * i + 1], flags[i]);
    }
    EXPECT_EQ(As<float>(buffer, 12), -2.9f);
    EXPECT_EQ(As<std::uint32_t>(buffer, 16), 101u);

    auto bytes = EncodeMonitorRecords(std::span(records, 2));
    bytes.resize(25);  // two records and a corrupt tail
    device_->PushMonitorBytes(bytes);
    ASSERT_EQ(libusb_interrupt_transfer(handle_.get(), 0x82, buffer.data(), 1024, &n, kTimeoutMs), 0);
    EXPECT_EQ(n, 25);
    // Silence: the host's read times out.
    EXPECT_EQ(libusb_interrupt_transfer(handle_.get(), 0x82, buffer.data(), 1024, &n, 50), LIBUSB_ERROR_TIMEOUT);
}

// A bulk IN stream: one transfer that its callback submits again for as long as it completes.
struct Stream {
    int completed = 0;
    libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED;  // the status that ended it
    int submit_error = 0;                                       // or the refused resubmission
    int done = 0;
};

void LIBUSB_CALL OnStreamTransfer(libusb_transfer* transfer) {
    auto* stream = static_cast<Stream*>(transfer->user_data);
    if (transfer->status == LIBUSB_TRANSFER_COMPLETED) {
        ++stream->completed;
        stream->submit_error = libusb_submit_transfer(transfer);
        if (stream->submit_error == 0) return;
    } else {
        stream->status = transfer->status;
    }
    stream->done = 1;
}

// Only this test's event thread handles libusb events: the stream is resubmitted from its
// callback there, and the test thread only unplugs. (libusb's synchronous calls on two threads
// at once would each run the event loop, and one thread's disconnect handling may touch the
// other's transfer after that thread has freed it.)
TEST_F(StreamTest, UnplugEndsAStreamAndAMonitorRead) {
    StartClaimed(7);
    device_->Kolp();
    ASSERT_TRUE(Out(0x1B, 0, 0, Bytes(0.1f)));
    Transfer monitor(handle_.get(), 0x82, 1024, true, 5000);
    Transfer frames(handle_.get(), 0x81, KolpBoard::kFrameBytesPerChip, false, 5000);
    Stream stream;
    frames.raw->callback = OnStreamTransfer;
    frames.raw->user_data = &stream;
    ASSERT_EQ(libusb_submit_transfer(monitor.raw), 0);
    ASSERT_EQ(libusb_submit_transfer(frames.raw), 0);
    // Bounded by its own deadline; the unplug below ends both well before it.
    auto events = std::async(std::launch::async, [&] {
        return HandleEventsUntil([&] { return monitor.completion.done != 0 && stream.done != 0; },
                                 std::chrono::seconds(10));
    });
    // Not ASSERTs: whatever happens, the unplug must come, so that the transfers end before
    // they are freed.
    EXPECT_TRUE(device_->WaitForPendingTransfers(0x82, 1, std::chrono::seconds(2)));
    EXPECT_TRUE(device_->Kolp().WaitForFrames(3, std::chrono::seconds(2)));
    device_->Unplug();
    ASSERT_EQ(events.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    ASSERT_TRUE(events.get());
    EXPECT_EQ(monitor.completion.status, LIBUSB_TRANSFER_NO_DEVICE);
    // The third frame went into a transfer submitted again by the second one's callback.
    EXPECT_GE(stream.completed, 2);
    // The transfer in flight ends with the device gone, or the device is gone when it is
    // submitted again.
    EXPECT_TRUE(stream.status == LIBUSB_TRANSFER_NO_DEVICE || stream.submit_error == LIBUSB_ERROR_NO_DEVICE)
        << "status " << stream.status << ", resubmission " << stream.submit_error;
}

}  // namespace
}  // namespace vexo_emu::test

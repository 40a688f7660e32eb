// Bulk and interrupt transfers through libusb's asynchronous API: device-side chunks and
// streams, OUT data, a held interrupt transfer that times out, a stall and its clearing, and
// an unplug with transfers in flight.
#include <libusb-1.0/libusb.h>

#include <numeric>

#include "libusb_fixture.hpp"

namespace vexo_emu::test {
namespace {

// Each test starts one device, queues chunks or a source on its side, submits transfers on the
// host side and then runs the event loop itself. A completion becomes visible only inside Wait or
// HandleEventsUntil.
class TransferTest : public LibusbTest {
protected:
    void Start(int type) {
        DeviceProfile profile;
        profile.device_type = type;
        profile.serial = "XFER";
        device_ = &emulator_.Attach(profile);
        StartLibusb();
        handle_ = Open("XFER");
        ASSERT_TRUE(handle_);
        ASSERT_EQ(libusb_claim_interface(handle_.get(), 0), 0);
    }
    // The interface is released and the handle closed before the base class tears down. The handle
    // is null when Open failed, and the release's result is ignored because a test may have
    // unplugged the device.
    void TearDown() override {
        if (handle_) libusb_release_interface(handle_.get(), 0);
        handle_.reset();
        LibusbTest::TearDown();
    }
    // Returns false after five seconds, longer than any time-out used here, so a transfer with a
    // time-out reports its own status first.
    bool Wait(Transfer& t) { return HandleEventsUntil(&t.completion.done, std::chrono::seconds(5)); }

    Device* device_ = nullptr;
    Handle handle_;
};

TEST_F(TransferTest, ChunksCompleteTransfersFullShortOrEmpty) {
    Start(5);
    EXPECT_EQ(device_->ClaimedInterfaces(), 1u);
    std::vector<std::uint8_t> big(2500);
    std::iota(big.begin(), big.end(), 0);
    device_->PushIn(0x81, {.bytes = big});             // fills one transfer, spills into the next
    device_->PushIn(0x81, {.bytes = {}});              // zero-length transfer
    device_->PushIn(0x81, {.bytes = {9, 8, 7}});

    struct Expected {
        int actual;
        std::uint8_t first;
    };
    // The 2500 bytes split into 2048 and 452. The second part starts at value 2048 mod 256 = 0 and
    // ends short instead of taking bytes from the next chunk. The zero-length transfer writes
    // nothing, so its buffer still starts with 0xEE.
    const Expected expected[] = {{2048, 0}, {452, static_cast<std::uint8_t>(2048 & 0xFF)}, {0, 0xEE}, {3, 9}};
    for (const Expected& want : expected) {
        Transfer t(handle_.get(), 0x81, 2048, false, 1000);
        ASSERT_EQ(libusb_submit_transfer(t.raw), 0);
        ASSERT_TRUE(Wait(t));
        EXPECT_EQ(t.completion.status, LIBUSB_TRANSFER_COMPLETED);
        EXPECT_EQ(t.completion.actual, want.actual);
        EXPECT_EQ(t.buffer[0], want.first);
    }
}

TEST_F(TransferTest, QueuedTransfersAreRefilledFromAStream) {
    Start(5);
    std::uint64_t produced = 0;
    // A running counter cut to eight bits fills the whole buffer, so every transfer is full and
    // follows on from the one before.
    device_->SetInSource(0x81, [&](std::span<std::uint8_t> buffer) -> std::optional<std::size_t> {
        for (std::uint8_t& b : buffer) b = static_cast<std::uint8_t>(produced++);
        return buffer.size();
    });
    constexpr std::size_t kSize = 15360 * 4;
    constexpr int kQueued = 4;
    constexpr int kTotal = 40;
    std::vector<std::unique_ptr<Transfer>> transfers;
    for (int i = 0; i < kQueued; ++i) {
        transfers.push_back(std::make_unique<Transfer>(handle_.get(), 0x81, kSize, false, 2000));
        ASSERT_EQ(libusb_submit_transfer(transfers.back()->raw), 0);
    }
    // Every completed transfer is checked for continuity and submitted again.
    std::uint64_t expected_byte = 0;
    for (int completed = 0; completed < kTotal; ++completed) {
        // Transfers complete in the order submitted, so going round the four finds the oldest:
        // completion 5 is transfer 1.
        Transfer& t = *transfers[completed % kQueued];
        ASSERT_TRUE(Wait(t)) << completed;
        ASSERT_EQ(t.completion.status, LIBUSB_TRANSFER_COMPLETED);
        ASSERT_EQ(t.completion.actual, static_cast<int>(kSize));
        ASSERT_EQ(t.buffer.front(), static_cast<std::uint8_t>(expected_byte));
        ASSERT_EQ(t.buffer.back(), static_cast<std::uint8_t>(expected_byte + kSize - 1));
        expected_byte += kSize;
        // Without this reset, the next Wait on this transfer would return at once on the old done
        // flag.
        t.completion = {};
        // The last four are not submitted again (36 + 4 is not below 40), so none is in flight
        // when the vector frees them.
        if (completed + kQueued < kTotal) {
            ASSERT_EQ(libusb_submit_transfer(t.raw), 0);
        }
    }
    // The source refers to the local counter, so it must be gone before the test returns.
    device_->SetInSource(0x81, nullptr);
}

TEST_F(TransferTest, OutTransfersReachTheDevice) {
    Start(3);
    std::vector<std::uint8_t> payload(65536);
    std::iota(payload.begin(), payload.end(), 0);
    int transferred = 0;
    ASSERT_EQ(libusb_bulk_transfer(handle_.get(), 0x01, payload.data(), static_cast<int>(payload.size()),
                                   &transferred, 1000),
              0);
    EXPECT_EQ(transferred, 65536);
    auto out = device_->TakeOut(0x01);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], payload);
    // TakeOut removes what it returns.
    EXPECT_TRUE(device_->TakeOut(0x01).empty());
}

TEST_F(TransferTest, HeldInterruptTransferTimesOutKeepingPartialBytes) {
    Start(8);
    // With hold, the three bytes enter the transfer without completing it as a short one, so it
    // stays pending until its 100 ms run out.
    device_->PushIn(0x82, {.bytes = {1, 2, 3}, .hold = true});
    Transfer t(handle_.get(), 0x82, 10, true, 100);
    ASSERT_EQ(libusb_submit_transfer(t.raw), 0);
    ASSERT_TRUE(Wait(t));
    EXPECT_EQ(t.completion.status, LIBUSB_TRANSFER_TIMED_OUT);
    EXPECT_EQ(t.completion.actual, 3);
    EXPECT_EQ(t.buffer[2], 3);
    EXPECT_EQ(device_->PendingTransfers(0x82), 0u);

    // A full record completes at once.
    device_->PushIn(0x82, {.bytes = std::vector<std::uint8_t>(10, 0x55)});
    Transfer next(handle_.get(), 0x82, 10, true, 1000);
    ASSERT_EQ(libusb_submit_transfer(next.raw), 0);
    ASSERT_TRUE(Wait(next));
    EXPECT_EQ(next.completion.status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(next.completion.actual, 10);
}

TEST_F(TransferTest, StallEndsOneTransferAndHoldsTheRestUntilCleared) {
    Start(5);
    // A time-out of 0 means none in libusb, so only the stall or data can end these two.
    Transfer first(handle_.get(), 0x81, 1024, false, 0);
    Transfer second(handle_.get(), 0x81, 1024, false, 0);
    ASSERT_EQ(libusb_submit_transfer(first.raw), 0);
    ASSERT_EQ(libusb_submit_transfer(second.raw), 0);
    // Both must be queued on the device before the halt, which ends just the first.
    ASSERT_TRUE(device_->WaitForPendingTransfers(0x81, 2, std::chrono::seconds(5)));
    device_->Halt(0x81);
    ASSERT_TRUE(Wait(first));
    EXPECT_EQ(first.completion.status, LIBUSB_TRANSFER_STALL);
    // The second waits on the halted endpoint, data or not.
    device_->PushIn(0x81, {.bytes = {4, 5}});
    // A flag that stays 0 keeps the event loop running for the full 50 ms, long enough for a wrong
    // completion to show.
    const int no = 0;
    HandleEventsUntil(&no, std::chrono::milliseconds(50));
    EXPECT_EQ(second.completion.done, 0);
    EXPECT_EQ(device_->PendingTransfers(0x81), 1u);

    // Clearing the halt lets the waiting transfer take the two bytes pushed meanwhile, with no new
    // submission.
    ASSERT_EQ(libusb_clear_halt(handle_.get(), 0x81), 0);
    EXPECT_EQ(device_->ClearHaltCount(0x81), 1);
    ASSERT_TRUE(Wait(second));
    EXPECT_EQ(second.completion.status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(second.completion.actual, 2);
}

TEST_F(TransferTest, UnplugEndsTransfersInFlightAndRefusesNewOnes) {
    Start(5);
    Transfer pending(handle_.get(), 0x81, 4096, false, 0);
    ASSERT_EQ(libusb_submit_transfer(pending.raw), 0);
    // Makes sure the unplug meets a transfer in flight rather than one not yet queued.
    ASSERT_TRUE(device_->WaitForPendingTransfers(0x81, 1, std::chrono::seconds(5)));
    device_->Unplug();
    EXPECT_FALSE(device_->IsPlugged());
    ASSERT_TRUE(Wait(pending));
    EXPECT_EQ(pending.completion.status, LIBUSB_TRANSFER_NO_DEVICE);

    // The handle is still open, but submission itself is refused, so no callback follows and there
    // is nothing to wait for.
    Transfer late(handle_.get(), 0x81, 4096, false, 100);
    EXPECT_EQ(libusb_submit_transfer(late.raw), LIBUSB_ERROR_NO_DEVICE);
    std::uint8_t id[32];
    EXPECT_EQ(libusb_control_transfer(handle_.get(), 0xC0, 0xB0, 0, 0, id, 32, 100), LIBUSB_ERROR_NO_DEVICE);
}

}  // namespace
}  // namespace vexo_emu::test

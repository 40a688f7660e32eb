// The emulator's device side on its own: how the engine schedules control requests against a
// stream the host keeps queued.
#include <gtest/gtest.h>

#include <linux/usbdevice_fs.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "usbdevfs/urb_engine.hpp"

namespace vexo_emu::usbdevfs {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Urb> BulkIn(std::uint8_t endpoint, int length) {
    auto urb = std::make_shared<Urb>();
    urb->type = USBDEVFS_URB_TYPE_BULK;
    urb->endpoint = endpoint;
    urb->length = length;
    urb->shadow.resize(static_cast<std::size_t>(length));
    return urb;
}

std::shared_ptr<Urb> ControlIn(std::uint16_t length) {
    auto urb = std::make_shared<Urb>();
    urb->type = USBDEVFS_URB_TYPE_CONTROL;
    urb->setup = SetupPacket{0x80, 0x00, 0, 0, length};
    urb->length = length;
    urb->shadow.resize(length);
    return urb;
}

// A host that resubmits each bulk transfer the moment the device starts filling it keeps the
// endpoint's queue from ever emptying. A control request submitted meanwhile must still be
// answered within the transfers that were queued ahead of it, as a real device answers endpoint
// zero alongside a stream; an engine that serves an endpoint until its queue is empty would leave
// it waiting for the whole stream, and the host's control time-out would expire first.
TEST(UrbEngine, AnswersControlRequestsWhileTheHostKeepsAStreamQueued) {
    constexpr int kQueued = 4;
    constexpr int kStreamLength = 2000;   // bulk transfers before the host stops resubmitting
    constexpr int kControlAt = 10;        // the control request goes in as this transfer is filled

    std::mutex mu;
    std::condition_variable done_cv;
    int bulk_completed = 0;
    int bulk_filled_when_answered = -1;
    std::atomic<int> filled{0};

    UrbEngine::Hooks hooks;
    hooks.control = [](const SetupPacket&, std::span<const std::uint8_t>) {
        return ControlReply::Data({0x01, 0x00});
    };
    hooks.bulk_out = [](std::uint8_t, std::span<const std::uint8_t>) { return true; };
    hooks.complete = [&](std::shared_ptr<Urb> urb) {
        std::lock_guard lock(mu);
        if (urb->IsControl())
            bulk_filled_when_answered = filled.load();
        else
            ++bulk_completed;
        done_cv.notify_all();
    };
    UrbEngine engine("emu-urb-test", hooks);

    engine.SetInSource(0x81, [&](std::span<std::uint8_t> buffer) -> std::optional<std::size_t> {
        const int n = ++filled;
        // Called without the engine's lock, as the host would resubmit from another thread.
        if (n + kQueued <= kStreamLength) {
            EXPECT_EQ(engine.Submit(BulkIn(0x81, 512)), 0);
        }
        if (n == kControlAt) {
            EXPECT_EQ(engine.Submit(ControlIn(2)), 0);
        }
        return buffer.size();
    });
    for (int i = 0; i < kQueued; ++i) ASSERT_EQ(engine.Submit(BulkIn(0x81, 512)), 0);

    std::unique_lock lock(mu);
    ASSERT_TRUE(done_cv.wait_for(lock, 60s, [&] { return bulk_completed == kStreamLength && bulk_filled_when_answered >= 0; }))
        << bulk_completed << " bulk transfers completed";
    // Ahead of the request: the transfer being filled and those already queued behind it.
    EXPECT_LE(bulk_filled_when_answered, kControlAt + kQueued + 1);
}

}  // namespace
}  // namespace vexo_emu::usbdevfs

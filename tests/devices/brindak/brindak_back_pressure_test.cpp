// A data callback that holds up the acquisition: the library stops taking the device's data
// instead of queueing it, and an abort, an end or a close still comes through, from another
// thread or from the callback itself, without losing what was received.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "brindak/brindak_fixture.hpp"
#include "test_kit/time_limit.hpp"
#include "vexo/acquisition.h"
#include "vexo/chip_mode.h"
#include "vexo/trigger.h"

namespace brindak_test {
namespace {

using namespace std::chrono_literals;

// Holds every delivery until opened (or a minute has passed, so that a fault fails the test
// instead of hanging it); optionally aborts from the first delivery.
struct Gate {
    vexo_ctx_t* ctx = nullptr;
    bool abort_from_callback = false;

    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int deliveries = 0;
    std::uint64_t bytes = 0;
    int abort_code = 1;

    static void Callback(vexo_acq_t* acq, void* user) {
        auto& gate = *static_cast<Gate*>(user);
        void* raw = nullptr;
        unsigned long long n = 0;
        vexo_acq_raw_get_data(acq, &raw, &n);
        bool first = false;
        {
            std::lock_guard lock(gate.mutex);
            first = gate.deliveries++ == 0;
            gate.bytes += n;
            gate.changed.notify_all();
        }
        if (first && gate.abort_from_callback) {
            const int code = vexo_acq_abort(gate.ctx, "1");
            std::lock_guard lock(gate.mutex);
            gate.abort_code = code;
        }
        std::unique_lock lock(gate.mutex);
        gate.changed.wait_for(lock, 60s, [&] { return gate.open; });
    }

    bool WaitForDelivery() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return deliveries > 0; });
    }
    void Open() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

class BrindakBackPressure : public BrindakDevice {
protected:
    // A type 5 detector whose shutter streams full transfers as fast as the host takes them for
    // a minute; the data-driven mode, the software trigger.
    void Start(Gate& gate) {
        Open(5);
        gate.ctx = ctx_;
        device_->Items().SetCommandHandler("TPX_SHUT_IMM", [this](const vexo_emu::CommandCall&) {
            device_->Packets().OpenShutterFor(60s, 1);
            return vexo_emu::CommandResult{};
        });
        ASSERT_EQ(vexo_acq_set_data_callback(ctx_, "1", &Gate::Callback, &gate), 0) << LastError();
        ASSERT_EQ(vexo_chip_mode_select(ctx_, "0:tpx3-dd-toa-tot"), 0) << LastError();
        ASSERT_EQ(vexo_trigger_mode_select(ctx_, "software-start-shutter-duration"), 0) << LastError();
        ASSERT_EQ(vexo_trigger_set_shutter_duration(ctx_, 1.0f), 0) << LastError();
        ASSERT_EQ(vexo_acq_begin(ctx_, "1"), 0) << LastError();
        ASSERT_EQ(vexo_trigger(ctx_), 0) << LastError();
        ASSERT_TRUE(gate.WaitForDelivery()) << "no data arrived";
    }

    // Waits until the stream has had time to fill what the callback's stall leaves room for:
    // the buffer in the callback, the queue's two, one waiting for room, and the transfers in
    // flight (the queue's bound itself is tested beside the producer, where its patience can be
    // set; here a stalled consumer only has to be survived).
    void WaitUntilTheQueueIsFull() {
        constexpr std::uint64_t kTransfer = 3'870'720;
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (device_->Packets().BytesSent() < 7 * kTransfer && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        EXPECT_GE(device_->Packets().BytesSent(), 7 * kTransfer);
    }

    int End() {
        return vexo_test::FinishWithin(60s, "the end", [&] { return vexo_acq_end(ctx_, "1"); });
    }
};

TEST_F(BrindakBackPressure, AbortFromAnotherThreadWhileTheCallbackStalls) {
    Gate gate;
    Start(gate);
    WaitUntilTheQueueIsFull();
    EXPECT_EQ(vexo_test::FinishWithin(30s, "an abort while the callback stalls",
                                      [&] { return vexo_acq_abort(ctx_, "1"); }),
              0)
        << LastError();
    gate.Open();
    EXPECT_EQ(End(), 0) << LastError();
    std::lock_guard lock(gate.mutex);
    EXPECT_GT(gate.bytes, 0u);
    EXPECT_LE(gate.bytes, device_->Packets().BytesSent());
}

TEST_F(BrindakBackPressure, AbortFromTheCallbackWhileTheQueueIsFull) {
    Gate gate;
    gate.abort_from_callback = true;
    gate.open = true;
    Start(gate);
    EXPECT_EQ(End(), 0) << LastError();
    std::lock_guard lock(gate.mutex);
    EXPECT_EQ(gate.abort_code, 0);
}

TEST_F(BrindakBackPressure, CloseWhileTheCallbackStalls) {
    Gate gate;
    Start(gate);
    WaitUntilTheQueueIsFull();
    std::atomic<bool> closing{false};
    std::thread opener([&] {
        while (!closing.load()) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(50ms);
        gate.Open();
    });
    const int closed = vexo_test::FinishWithin(60s, "a close while the callback stalls", [&] {
        closing = true;
        return vexo_dev_close(ctx_);
    });
    opener.join();
    EXPECT_EQ(closed, 0) << LastError();
}

}  // namespace
}  // namespace brindak_test

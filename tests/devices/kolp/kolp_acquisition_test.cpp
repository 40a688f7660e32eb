// The second family's frame acquisitions through the C interface against emulated detectors:
// software- and hardware-triggered frames, the chip mode, and the life-cycle faults (a second
// begin, triggers nobody receives, stale frames, calls from the data callback, a failed start,
// closing while frames stream). The emulator numbers its frames, so a test sees which exposure a
// delivered frame belongs to.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kolp_fixture.hpp"
#include "test_kit/time_limit.hpp"
#include "vexo/acquisition.h"
#include "vexo/acquisition_tpx.h"
#include "vexo/chip.h"
#include "vexo/chip_mode.h"
#include "vexo/trigger.h"
#include "vexo_usbdev/data_streams.hpp"
#include "vexo_usbdev/library_getters.hpp"

namespace kolp_test {
namespace {

using namespace std::chrono_literals;
using vexo_test::FinishWithin;
using vexo_test::kHangLimit;

constexpr char kSoftware[] = "software-start-shutter-duration";
constexpr char kHardware[] = "hardware-start-shutter-duration";
constexpr std::size_t kPixels = 65536;
constexpr std::uint16_t kCounterMask = 0x3FFF;

// One delivered chip frame: the exposure's number (pixel 0) and the chip (from pixel 1).
struct Seen {
    unsigned number;
    unsigned chip;
    bool operator==(const Seen&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const Seen& s) {
        return os << "frame " << s.number << " chip " << s.chip;
    }
};

// The data callback's record: every chip frame in delivery order, frames whose pixels differ
// from the emulator's pattern, and the delivering thread. `inside` runs in the callback.
struct Frames {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Seen> seen;
    int pattern_faults = 0;
    int deliveries = 0;
    bool on_caller_thread = false;
    std::thread::id caller = std::this_thread::get_id();
    std::function<void()> inside;

    static void Callback(vexo_acq_t* acq, void* user) {
        auto& self = *static_cast<Frames*>(user);
        unsigned long long count = 0;
        const void* data = nullptr;
        const bool read = vexo_acq_tpx_get_frame_count(acq, &count) == 0 && vexo_acq_tpx_get_frames(acq, &data) == 0;
        std::vector<Seen> frames;
        int faults = read ? 0 : 1;
        for (unsigned long long f = 0; read && f < count; ++f) {
            const auto* words = static_cast<const std::uint16_t*>(data) + f * kPixels;
            const unsigned chip = static_cast<unsigned>(words[1]) - 1u;
            for (std::size_t p = 1; p < kPixels; ++p)
                if (words[p] != ((p + chip) & kCounterMask)) {
                    ++faults;
                    break;
                }
            frames.push_back({words[0], chip});
        }
        if (self.inside) self.inside();
        {
            std::lock_guard lock(self.mutex);
            self.seen.insert(self.seen.end(), frames.begin(), frames.end());
            self.pattern_faults += faults;
            ++self.deliveries;
            if (std::this_thread::get_id() == self.caller) self.on_caller_thread = true;
        }
        self.arrived.notify_all();
    }

    // Waits (with the hang limit) until `count` chip frames arrived.
    void WaitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        if (!arrived.wait_for(lock, kHangLimit, [&] { return seen.size() >= count; }))
            vexo_test::FailHang("chip frames", kHangLimit);
    }
    std::vector<Seen> Take() {
        std::lock_guard lock(mutex);
        std::vector<Seen> out;
        out.swap(seen);
        return out;
    }
};

// The frames of exposure `number` on `chips` chips, in chip order.
std::vector<Seen> Exposure(unsigned number, unsigned chips) {
    std::vector<Seen> out;
    for (unsigned c = 0; c < chips; ++c) out.push_back({number, c});
    return out;
}

class KolpAcquisition : public KolpDevice {
protected:
    // Opens the board, reads its chips and registers the frame callback on channel "1".
    void Prepare(Board board) {
        Open(board);
        ASSERT_EQ(vexo_chip_refresh(ctx_), 0) << LastError();
        ASSERT_EQ(vexo_acq_set_data_callback(ctx_, "1", &Frames::Callback, &frames_), 0) << LastError();
        device_->ClearControlLog();
    }
    void SelectTrigger(const char* mode, float seconds) {
        ASSERT_EQ(vexo_trigger_mode_select(ctx_, mode), 0) << LastError();
        ASSERT_EQ(vexo_trigger_set_shutter_duration(ctx_, seconds), 0) << LastError();
    }
    // The outcome is read on the calling thread: the last-error text is kept per thread.
    Outcome Guarded(const char* what, int (*call)(vexo_ctx_t*, const char*)) {
        return FinishWithin(kHangLimit, what, [&] { return Of(call(ctx_, "1")); });
    }
    Outcome Begin() { return Guarded("begin", vexo_acq_begin); }
    Outcome End() { return Guarded("end", vexo_acq_end); }
    Outcome Abort() { return Guarded("abort", vexo_acq_abort); }
    Outcome Trigger() { return FinishWithin(kHangLimit, "trigger", [&] { return Of(vexo_trigger(ctx_)); }); }
    // The exposure number the board gives its next frame.
    unsigned NextNumber(unsigned chips) const {
        return static_cast<unsigned>(device_->Kolp().FramesSent() / chips) & kCounterMask;
    }
    int CountSteps(const std::string& step) const {
        const auto steps = Steps();
        return static_cast<int>(std::count(steps.begin(), steps.end(), step));
    }
    // A four-chip board acquiring in `mode` with 0.2 s shutters: in the hardware mode once the
    // first exposure's frames arrived, in the software mode while the receive waits for a trigger.
    void BeginOnFourChips(const char* mode) {
        Prepare({8, 4});
        SelectTrigger(mode, 0.2f);
        ASSERT_EQ(Begin(), Outcome{});
        if (std::string(mode) == kHardware) frames_.WaitFor(4);
    }
    int CloseWithin() {
        return FinishWithin(kHangLimit, "close", [&] { return vexo_dev_close(ctx_); });
    }
    // One software-triggered frame: begin, trigger, end.
    void SoftwareFrame() {
        ASSERT_EQ(Begin(), Outcome{}) << "begin";
        ASSERT_EQ(Trigger(), Outcome{}) << "trigger";
        ASSERT_EQ(End(), Outcome{}) << "end";
    }

    Frames frames_;
};

TEST_F(KolpAcquisition, SoftwareTriggerDeliversEachChipsFrameOnceAndInOrder) {
    for (const Board& board : kBoards) {
        SCOPED_TRACE(::testing::Message() << board);
        Prepare(board);
        SelectTrigger(kSoftware, 0.01f);
        const unsigned first = NextNumber(board.chips);
        ASSERT_EQ(Begin(), Outcome{});
        // The receive waits for every chip's frame and the closing empty transfer before the
        // exposure is asked for.
        EXPECT_TRUE(device_->WaitForPendingTransfers(0x81, board.chips + 1, kHangLimit));
        EXPECT_EQ(CountSteps("request 0x19"), 0);
        ASSERT_EQ(Trigger(), Outcome{});
        // A second trigger would expose a frame that this acquisition does not receive.
        EXPECT_EQ(Trigger(), (Outcome{-1, "Acquisition not started"}));
        ASSERT_EQ(End(), Outcome{});
        EXPECT_EQ(Trigger(), (Outcome{-1, "Acquisition not started"}));
        EXPECT_EQ(frames_.Take(), Exposure(first, board.chips));

        // The next acquisition receives its own exposure: nothing was left in the endpoint.
        SoftwareFrame();
        EXPECT_EQ(frames_.Take(), Exposure(first + 1, board.chips));
        EXPECT_EQ(CountSteps("request 0x19"), 2);
        EXPECT_EQ(CountSteps("request 0x1b"), 0);
        EXPECT_EQ(frames_.pattern_faults, 0);
        EXPECT_FALSE(frames_.on_caller_thread);
    }
}

TEST_F(KolpAcquisition, HardwareFramesStartOnceTheTransfersWaitAndStopOnAbort) {
    for (const Board& board : kBoards) {
        SCOPED_TRACE(::testing::Message() << board);
        Prepare(board);
        SelectTrigger(kHardware, 0.5f);
        std::atomic<long> pending_at_start{-1};
        // Runs on the emulator's engine thread when 0x1B comes.
        device_->SetVendorHandler([&](const vexo_emu::SetupPacket& setup, std::span<const std::uint8_t>) {
            if (setup.request == 0x1B) pending_at_start = static_cast<long>(device_->PendingTransfers(0x81));
            return std::optional<vexo_emu::ControlReply>{};
        });
        const unsigned first = NextNumber(board.chips);
        ASSERT_EQ(Begin(), Outcome{});
        frames_.WaitFor(3 * board.chips);
        ASSERT_EQ(Abort(), Outcome{});
        ASSERT_EQ(End(), Outcome{});
        device_->SetVendorHandler({});
        EXPECT_FALSE(device_->Kolp().Running());
        EXPECT_GT(pending_at_start.load(), 0);
        EXPECT_FLOAT_EQ(device_->Kolp().LastShutterTime(), 0.5f);

        // Consecutive exposures, every chip in order, none repeated.
        const std::vector<Seen> seen = frames_.Take();
        ASSERT_GE(seen.size(), 3 * board.chips);
        for (std::size_t i = 0; i < seen.size(); ++i)
            ASSERT_EQ(seen[i], (Seen{static_cast<unsigned>(first + i / board.chips) & kCounterMask,
                                     static_cast<unsigned>(i % board.chips)}))
                << i;
        const auto steps = Steps();
        const auto start = std::find(steps.begin(), steps.end(), "request 0x1b");
        ASSERT_NE(start, steps.end());
        EXPECT_NE(std::find(start, steps.end(), "request 0x1c"), steps.end());
        EXPECT_EQ(frames_.pattern_faults, 0);
    }
}

TEST_F(KolpAcquisition, RefusalsOfChannelModeShutterAndModes) {
    for (int type : {3, 8}) {
        SCOPED_TRACE(type);
        Prepare({type, 1});
        const char* mode = nullptr;
        vexo_chip_polarity_t polarity = negative_polarity;
        int count = 0;
        ASSERT_EQ(vexo_chip_mode_count(ctx_, &count), 0);
        EXPECT_EQ(count, 1);
        ASSERT_EQ(vexo_chip_mode_id(ctx_, 0, &mode), 0);
        EXPECT_STREQ(mode, "0:tpx-medipix");
        ASSERT_EQ(vexo_chip_get_polarity(ctx_, 0, &polarity), 0);
        EXPECT_EQ(polarity, positive_polarity);
        EXPECT_EQ(vexo_chip_mode_select(ctx_, "0:tpx-medipix"), 0) << LastError();
        ASSERT_EQ(vexo_acq_ch_count(ctx_, &count), 0);
        EXPECT_EQ(count, 1);

        struct Case {
            std::string call;
            std::function<int()> run;
            Outcome expected;
        };
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const float inf = std::numeric_limits<float>::infinity();
        const Case cases[] = {
            {"no trigger mode", [&] { return vexo_trigger(ctx_); }, {-1, "Trigger mode not selected"}},
            {"begin without a trigger mode", [&] { return vexo_acq_begin(ctx_, "1"); }, {-3, "Trigger mode unexpected"}},
            {"begin on channel 0", [&] { return vexo_acq_begin(ctx_, "0"); }, {-3, "Acquisition channel out of range"}},
            {"channel index 1", [&] { return vexo_acq_ch_id(ctx_, 1, &mode); }, {-3, "Acquisition channel out of range"}},
            {"end without begin", [&] { return vexo_acq_end(ctx_, "1"); }, {-1, "Acquisition not started"}},
            {"select software", [&] { return vexo_trigger_mode_select(ctx_, kSoftware); }, {0, ""}},
            {"begin after the mode reset the duration", [&] { return vexo_acq_begin(ctx_, "1"); },
             {-1, "Shutter duration not set"}},
            {"NaN duration", [&] { return vexo_trigger_set_shutter_duration(ctx_, nan); }, {-3, ""}},
            {"infinite duration", [&] { return vexo_trigger_set_shutter_duration(ctx_, inf); }, {-3, ""}},
            {"negative duration", [&] { return vexo_trigger_set_shutter_duration(ctx_, -1.0f); }, {-3, ""}},
            {"still no duration", [&] { return vexo_acq_begin(ctx_, "1"); }, {-1, "Shutter duration not set"}},
            {"software trigger without an acquisition", [&] { return vexo_trigger(ctx_); },
             {-1, "Acquisition not started"}},
            {"duration", [&] { return vexo_trigger_set_shutter_duration(ctx_, 0.01f); }, {0, ""}},
            {"no callback", [&] {
                 vexo_acq_set_data_callback(ctx_, "1", nullptr, nullptr);
                 return vexo_acq_begin(ctx_, "1");
             },
             {-3, "Acquisition data callback not found for channel \"1\""}},
            {"select hardware", [&] { return vexo_trigger_mode_select(ctx_, kHardware); }, {0, ""}},
            {"hardware trigger", [&] { return vexo_trigger(ctx_); }, {-1, "Not supported in current trigger mode"}},
            {"Timepix3 mode", [&] { return vexo_chip_mode_select(ctx_, "0:tpx3-dd-toa-tot"); },
             {-1, "Acquisition mode '0:tpx3-dd-toa-tot' is not supported"}},
            {"extended mode", [&] { return vexo_chip_mode_select_ex(ctx_, "0:tpx-medipix", &count); },
             {-2, "The device doesn't support extended acquisition modes"}},
            {"polarity 0", [&] { return vexo_chip_set_polarity(ctx_, 0, positive_polarity); },
             {-2, "Polarity on KOLP cannot be changed"}},
            {"polarity 1", [&] { return vexo_chip_set_polarity(ctx_, 0, negative_polarity); },
             {-2, "Polarity on KOLP cannot be changed"}},
            {"mode index 1", [&] { return vexo_chip_mode_id(ctx_, 1, &mode); },
             {-3, "array::at: __n (which is 1) >= _Nm (which is 1)"}},
        };
        for (const Case& c : cases) {
            Outcome got = Of(c.run());
            // The export's texts for a refused number are its own; the code is what matters.
            if (c.expected.code == -3 && c.expected.message.empty()) got.message.clear();
            EXPECT_EQ(got, c.expected) << c.call;
        }
        // Nothing reached the device's acquisition requests.
        for (const char* step : {"request 0x19", "request 0x1b"}) EXPECT_EQ(CountSteps(step), 0) << step;
    }
}

TEST_F(KolpAcquisition, ASecondBeginIsRefusedWhileTheFirstRuns) {
    Prepare({8, 4});
    SelectTrigger(kSoftware, 0.01f);
    ASSERT_EQ(Begin(), Outcome{});
    EXPECT_EQ(Begin(), (Outcome{-2, "An acquisition is running"}));
    // Neither the trigger mode nor the chips change under a running acquisition.
    EXPECT_EQ(Of(vexo_trigger_mode_select(ctx_, kHardware)).code, -2);
    EXPECT_EQ(Of(vexo_chip_refresh(ctx_)).code, -2);
    EXPECT_EQ(Of(vexo_chip_mode_select(ctx_, "0:tpx-medipix")).code, -2);
    ASSERT_EQ(Trigger(), Outcome{});
    ASSERT_EQ(End(), Outcome{});
    EXPECT_EQ(frames_.Take().size(), 4u);
    // The first acquisition is over: the next begins.
    SoftwareFrame();
    EXPECT_EQ(frames_.Take().size(), 4u);
}

TEST_F(KolpAcquisition, AnAbortedExposuresFrameNeverReachesTheNextAcquisition) {
    for (const Board& board : {Board{3, 1}, Board{8, 4}}) {
        SCOPED_TRACE(::testing::Message() << board);
        Prepare(board);
        SelectTrigger(kSoftware, 0.01f);
        const unsigned aborted = NextNumber(board.chips);
        ASSERT_EQ(Begin(), Outcome{});
        ASSERT_EQ(Trigger(), Outcome{});
        ASSERT_EQ(Abort(), Outcome{});
        ASSERT_EQ(End(), Outcome{});
        // Whatever of the aborted exposure arrived belongs to it alone.
        for (const Seen& s : frames_.Take()) EXPECT_EQ(s.number, aborted);
        SoftwareFrame();
        EXPECT_EQ(frames_.Take(), Exposure(aborted + 1, board.chips));
    }
}

TEST_F(KolpAcquisition, ADataCallbackCannotBeginEndOrCloseButMayAbort) {
    Prepare({7, 1});
    SelectTrigger(kSoftware, 0.01f);
    std::vector<Outcome> inside;
    frames_.inside = [&] {
        for (auto call : {vexo_acq_end, vexo_acq_begin}) inside.push_back(Of(call(ctx_, "1")));
        inside.push_back(Of(vexo_dev_close(ctx_)));
        inside.push_back(Of(vexo_acq_abort(ctx_, "1")));
    };
    SoftwareFrame();
    frames_.inside = nullptr;
    ASSERT_EQ(inside.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(inside[static_cast<std::size_t>(i)].code, -2) << i;
    EXPECT_EQ(inside[0].message, "Cannot begin or end an acquisition from one of the device's callbacks");
    EXPECT_EQ(inside[2].message, "Cannot close the device from one of its callbacks");
    EXPECT_EQ(inside[3], Outcome{});
    int opened = 0;
    ASSERT_EQ(vexo_dev_is_opened(ctx_, &opened), 0);
    EXPECT_EQ(opened, 1);
}

TEST_F(KolpAcquisition, AFailedHardwareStartStopsAndCollectsTheReceive) {
    Prepare({8, 1});
    SelectTrigger(kHardware, 0.2f);
    device_->StallRequest({.request = 0x1B}, 1, 0x40);
    EXPECT_EQ(Begin().code, -1);
    EXPECT_EQ(device_->PendingTransfers(0x81), 0u);
    EXPECT_EQ(CountSteps("request 0x1c"), 1);
    EXPECT_EQ(End(), (Outcome{-1, "Acquisition not started"}));
    // Nothing is left running: the next acquisition begins and streams.
    ASSERT_EQ(Begin(), Outcome{});
    frames_.WaitFor(2);
    ASSERT_EQ(Abort(), Outcome{});
    ASSERT_EQ(End(), Outcome{});
}

TEST_F(KolpAcquisition, ClosingStopsStreamingFramesAndAnUntriggeredReceive) {
    for (const char* mode : {kHardware, kSoftware}) {
        SCOPED_TRACE(mode);
        ASSERT_NO_FATAL_FAILURE(BeginOnFourChips(mode));
        EXPECT_EQ(CloseWithin(), 0);
        EXPECT_FALSE(device_->Kolp().Running());
        if (mode == kHardware) {
            EXPECT_EQ(CountSteps("request 0x1c"), 1);
        }
        frames_.Take();
    }
}

// A detector unplugged while it streams hardware-triggered frames, or while the receive waits
// for a software trigger: the end reports the lost device instead of success or a hang, and the
// device closes.
TEST_F(KolpAcquisition, AnUnplugFailsTheEndAndLeavesTheDeviceToClose) {
    for (const char* mode : {kHardware, kSoftware}) {
        SCOPED_TRACE(mode);
        ASSERT_NO_FATAL_FAILURE(BeginOnFourChips(mode));
        device_->Unplug();
        const Outcome end = End();
        EXPECT_EQ(end.code, -1);
        EXPECT_FALSE(end.message.empty());
        EXPECT_EQ(Begin().code, -1);
        EXPECT_EQ(CloseWithin(), 0);
        frames_.Take();
    }
}

// The library's stream with one fault: a receive that fails before it queues anything, or one
// whose buffers reach the acquisition with a size its handler refuses.
class FaultyStream final : public vexo_usbdev::IKolpDataStream {
public:
    enum class Fault { kNone, kFailBeforeQueuing, kRefusedBuffers };
    vexo_usbdev::IKolpDataStream* real = nullptr;
    std::atomic<Fault> fault{Fault::kNone};

    std::size_t TpxReceiveFrame(ReceiveCallbacks callbacks, unsigned frames) override {
        return real->TpxReceiveFrame(Apply(std::move(callbacks)), frames);
    }
    std::size_t TpxReceiveFrameContinuously(ReceiveCallbacks callbacks) override {
        return real->TpxReceiveFrameContinuously(Apply(std::move(callbacks)));
    }
    void TpxSendReceivePixelConfiguration(const unsigned char* out, std::size_t out_length, std::size_t* written,
                                          unsigned char* in, std::size_t in_length, std::size_t* read) override {
        real->TpxSendReceivePixelConfiguration(out, out_length, written, in, in_length, read);
    }
    void AbortReceive() override { real->AbortReceive(); }
    void EnsureEndpointsNotHalted() override { real->EnsureEndpointsNotHalted(); }

private:
    ReceiveCallbacks Apply(ReceiveCallbacks callbacks) {
        if (fault == Fault::kFailBeforeQueuing) throw std::runtime_error("the receive failed before queuing");
        if (fault == Fault::kRefusedBuffers)
            callbacks.OnDataCallback = [deliver = std::move(callbacks.OnDataCallback)](vexo::DataBuffer buffer, int) {
                deliver(std::move(buffer), -1);
            };
        return callbacks;
    }
};

class KolpAcquisitionFaults : public KolpAcquisition {
protected:
    void SetUp() override {
        using vexo_usbdev::factory::LibraryGetters;
        const auto type = vexo_usbdev::DeviceType::kolp_v2_1_1;
        original_ = vexo_usbdev::factory::FindModelFactory(type);
        vexo_usbdev::factory::RegisterModelFactory(type, [this](LibraryGetters getters) {
            stream_.real = &getters.GetKolpDataStream();
            getters.GetKolpDataStream = [this]() -> vexo_usbdev::IKolpDataStream& { return stream_; };
            return original_(std::move(getters));
        });
    }
    void TearDown() override {
        KolpAcquisition::TearDown();
        vexo_usbdev::factory::RegisterModelFactory(vexo_usbdev::DeviceType::kolp_v2_1_1, original_);
    }
    FaultyStream stream_;
    vexo_usbdev::factory::ModelFactory original_;
};

TEST_F(KolpAcquisitionFaults, ABeginWhoseReceiveEndedStartsNoExposure) {
    Prepare({8, 1});
    SelectTrigger(kHardware, 0.2f);
    stream_.fault = FaultyStream::Fault::kFailBeforeQueuing;
    EXPECT_EQ(Begin(), (Outcome{-1, "the receive failed before queuing"}));
    EXPECT_EQ(CountSteps("request 0x1b"), 0);
    EXPECT_FALSE(device_->Kolp().Running());
    // The threads were collected: nothing is left to end, and the next begin is not refused.
    EXPECT_EQ(End(), (Outcome{-1, "Acquisition not started"}));
    stream_.fault = FaultyStream::Fault::kNone;
    ASSERT_EQ(Begin(), Outcome{});
    frames_.WaitFor(1);
    ASSERT_EQ(Abort(), Outcome{});
    ASSERT_EQ(End(), Outcome{});
}

TEST_F(KolpAcquisitionFaults, TheEndReportsBuffersTheHandlerRefused) {
    Prepare({8, 4});
    SelectTrigger(kSoftware, 0.01f);
    stream_.fault = FaultyStream::Fault::kRefusedBuffers;
    ASSERT_EQ(Begin(), Outcome{});
    ASSERT_EQ(Trigger(), Outcome{});
    EXPECT_EQ(End(), (Outcome{-1, "4 data buffer(s) dropped, the first: Negative buffer size"}));
    EXPECT_EQ(frames_.deliveries, 0);
    // The failure belonged to that acquisition alone.
    stream_.fault = FaultyStream::Fault::kNone;
    SoftwareFrame();
    EXPECT_EQ(frames_.Take().size(), 4u);
}

}  // namespace
}  // namespace kolp_test

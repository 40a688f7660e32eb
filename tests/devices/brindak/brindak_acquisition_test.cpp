// The first family's acquisition through the C interface against emulated detectors: every mode
// with the software trigger, the refusals of the life cycle, and what an aborted or failed
// acquisition leaves for the next one.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "brindak/brindak_fixture.hpp"
#include "packet_encoders.hpp"
#include "test_kit/time_limit.hpp"
#include "vexo_emu/brindak.hpp"
#include "vexo/acquisition.h"
#include "vexo/acquisition_tpx3.h"
#include "vexo/chip.h"
#include "vexo/chip_mode.h"
#include "vexo/trigger.h"

namespace brindak_test {
namespace {

using namespace std::chrono_literals;
using Shutter = vexo_emu::BrindakShutter;
using Layout = Shutter::Layout;

constexpr const char* kSoftware = "software-start-shutter-duration";
constexpr float kShutterSeconds = 0.001f;  // 40,000 ticks: 200 packets from the emulator

// What the data callback saw; written on the library's threads, read after the end.
struct Seen {
    std::mutex mutex;
    int deliveries = 0;
    std::uint64_t raw_bytes = 0;
    std::uint64_t records = 0;
    std::set<std::uint64_t> tags;  // ToT or event count of the sequential records
    bool toa_sorted = true;
    std::uint64_t last_toa = 0;

    void Reset() {
        std::lock_guard lock(mutex);
        deliveries = 0;
        raw_bytes = records = last_toa = 0;
        tags.clear();
        toa_sorted = true;
    }
};

enum class View { records_toa_tot, records_itot_event, vectors, sorted };

struct ModeCase {
    const char* mode;
    View view;
    Layout layout;
};

void Record(vexo_acq_t* acq, void* user) {
    auto& seen = *static_cast<Seen*>(user);
    std::lock_guard lock(seen.mutex);
    ++seen.deliveries;
    void* raw = nullptr;
    unsigned long long bytes = 0;
    if (vexo_acq_raw_get_data(acq, &raw, &bytes) == 0) seen.raw_bytes += bytes;
    unsigned long long count = 0;
    if (vexo_acq_tpx3_get_packet_count(acq, &count) == 0) {
        const void* packets = nullptr;
        vexo_acq_tpx3_get_packets(acq, &packets);
        seen.records += count;
        for (unsigned long long i = 0; i < count; ++i) {
            const auto* tt = static_cast<const toa_tot_struct*>(packets) + i;
            seen.tags.insert(tt->tot);
            if (tt->toa < seen.last_toa) seen.toa_sorted = false;
            seen.last_toa = tt->toa;
        }
    } else if (vexo_acq_tpx3_get_vec_length(acq, &count) == 0) {
        seen.records += count;
    }
}

class BrindakAcquisition : public BrindakDevice {
protected:
    void Prepare(int type, const char* mode, float seconds = kShutterSeconds) {
        Open(type);
        ASSERT_EQ(vexo_acq_set_data_callback(ctx_, "1", &Record, &seen_), 0) << LastError();
        ASSERT_EQ(vexo_chip_mode_select(ctx_, mode), 0) << LastError();
        ASSERT_EQ(vexo_trigger_mode_select(ctx_, kSoftware), 0) << LastError();
        ASSERT_EQ(vexo_trigger_set_shutter_duration(ctx_, seconds), 0) << LastError();
    }

    // The end on a thread of its own under a hang guard; its code, and its error text in
    // end_error_ (the last error is kept per calling thread).
    int EndWithin(const char* what) {
        return vexo_test::FinishWithin(60s, what, [&] {
            const int code = vexo_acq_end(ctx_, "1");
            end_error_ = LastError();
            return code;
        });
    }

    // Begin, one software shutter, end; returns the end's code.
    int OneShutter() {
        EXPECT_EQ(vexo_acq_begin(ctx_, "1"), 0) << LastError();
        EXPECT_EQ(vexo_trigger(ctx_), 0) << LastError();
        return EndWithin("the end of one shutter");
    }

    std::string end_error_;

    Seen seen_;
};

// Every plain mode on the oldest and a newer board: what arrived is what the emulator sent.
TEST_F(BrindakAcquisition, EveryPlainModeDeliversTheShutterSent) {
    const ModeCase cases[] = {
        {"0:tpx3-seq-toa-tot", View::records_toa_tot, Layout::seq_toa_tot},
        {"0:tpx3-seq-itot-event", View::records_itot_event, Layout::seq_itot_event},
        {"0:tpx3-dd-toa-tot", View::records_toa_tot, Layout::data_driven},
        {"0:tpx3-seq-toa-tot-vec", View::vectors, Layout::seq_toa_tot},
        {"0:tpx3-seq-itot-event-vec", View::vectors, Layout::seq_itot_event},
        {"0:tpx3-dd-toa-tot-vec", View::vectors, Layout::data_driven},
        {"0:tpx3-sorted-dd-toa-tot", View::sorted, Layout::data_driven},
    };
    const std::size_t packets = Shutter::Packets(40'000);
    for (int type : {1, 5}) {
        for (const ModeCase& c : cases) {
            SCOPED_TRACE(std::to_string(type) + " " + c.mode);
            seen_.Reset();
            Prepare(type, c.mode);
            const std::uint64_t before = device_->Packets().BytesSent();
            ASSERT_EQ(OneShutter(), 0) << end_error_;
            const std::uint64_t sent = device_->Packets().BytesSent() - before;
            EXPECT_EQ(sent, packets * 6);
            EXPECT_GE(seen_.deliveries, 1);
            if (c.view != View::sorted) {
                EXPECT_EQ(seen_.raw_bytes, sent);
            }
            if (c.layout != Layout::data_driven) {
                // One record per packet, every one tagged with this (the first) shutter.
                EXPECT_EQ(seen_.records, packets);
                if (c.view == View::records_toa_tot) {
                    EXPECT_EQ(seen_.tags, std::set<std::uint64_t>{1});
                }
            } else {
                // The pattern carries control packets too: fewer records than packets, but some.
                EXPECT_GT(seen_.records, 0u);
                EXPECT_LE(seen_.records, packets);
            }
            if (c.view == View::sorted) {
                EXPECT_TRUE(seen_.toa_sorted);
            }
        }
    }
}

TEST_F(BrindakAcquisition, RefusalsNameTheirCause) {
    Open(5);
    auto refuse = [&](const char* what, int code, int expected, const char* text) {
        SCOPED_TRACE(what);
        EXPECT_EQ(code, expected);
        EXPECT_NE(LastError().find(text), std::string::npos) << LastError();
    };
    refuse("end without begin", vexo_acq_end(ctx_, "1"), -1, "Acquisition not started");
    refuse("no callback", vexo_acq_begin(ctx_, "1"), -3, "callback");
    ASSERT_EQ(vexo_acq_set_data_callback(ctx_, "1", &Record, &seen_), 0);
    refuse("no mode", vexo_acq_begin(ctx_, "1"), -1, "Invalid acquisition mode");
    ASSERT_EQ(vexo_chip_mode_select(ctx_, "0:tpx3-dd-toa-tot"), 0);
    refuse("no trigger mode", vexo_acq_begin(ctx_, "1"), -1, "trigger mode");
    ASSERT_EQ(vexo_trigger_mode_select(ctx_, kSoftware), 0);
    refuse("duration not set", vexo_acq_begin(ctx_, "1"), -1, "Shutter duration not set");
    refuse("trigger without begin", vexo_trigger(ctx_), -1, "Acquisition not started");

    device_->ClearControlLog();
    refuse("NaN", vexo_trigger_set_shutter_duration(ctx_, std::numeric_limits<float>::quiet_NaN()), -3, "");
    refuse("negative", vexo_trigger_set_shutter_duration(ctx_, -1.0f), -3, "");
    refuse("60 s", vexo_trigger_set_shutter_duration(ctx_, 60.0f), -3, "out of range");
    scan_params zeros{0, 4, 1000};
    refuse("Ex with zeros", vexo_chip_mode_select_ex(ctx_, "0:tpx3-binned-count-sums", &zeros), -3, "zero");
    EXPECT_TRUE(Requests().empty()) << "refused calls sent " << Requests().front();
    // The largest shutter that fits an int of ticks is taken; the next second is not.
    EXPECT_EQ(vexo_trigger_set_shutter_duration(ctx_, 53.0f), 0) << LastError();
    EXPECT_EQ(Requests().back(), "TPX_SHUT_DUR=2120000000");
    refuse("54 s", vexo_trigger_set_shutter_duration(ctx_, 54.0f), -3, "out of range");

    ASSERT_EQ(vexo_trigger_set_shutter_duration(ctx_, kShutterSeconds), 0);
    ASSERT_EQ(vexo_acq_begin(ctx_, "1"), 0) << LastError();
    // A second begin, a mode change or a chip refresh answers at once while the first runs.
    vexo_test::FinishWithin(30s, "a second begin", [&] {
        refuse("second begin", vexo_acq_begin(ctx_, "1"), -2, "already begun");
        refuse("mode change", vexo_chip_mode_select(ctx_, "0:tpx3-seq-toa-tot"), -2, "acquisition runs");
        refuse("trigger mode change", vexo_trigger_mode_select(ctx_, kSoftware), -2, "acquisition runs");
        refuse("chip refresh", vexo_chip_refresh(ctx_), -2, "acquisition runs");
        return 0;
    });
    ASSERT_EQ(vexo_trigger(ctx_), 0) << LastError();
    EXPECT_EQ(EndWithin("end"), 0) << end_error_;
    refuse("second end", vexo_acq_end(ctx_, "1"), -1, "Acquisition not started");
    refuse("trigger after end", vexo_trigger(ctx_), -1, "Acquisition not started");
}

// Abort before the shutter: the end collects both threads, stops the device and drains what it
// left, so the next acquisition sees its own shutter only.
TEST_F(BrindakAcquisition, AbortLeavesNothingForTheNextAcquisition) {
    for (int type : {1, 5}) {
        SCOPED_TRACE(type);
        seen_.Reset();
        Prepare(type, "0:tpx3-seq-toa-tot");
        ASSERT_EQ(vexo_acq_begin(ctx_, "1"), 0) << LastError();
        ASSERT_EQ(vexo_acq_abort(ctx_, "1"), 0) << LastError();
        // What the device still sends after the abort: a shutter tagged 99.
        device_->Packets().QueueShutter(Shutter::Sequential(Layout::seq_toa_tot, 50, 99));
        EndWithin("end after abort");
        seen_.Reset();
        ASSERT_EQ(OneShutter(), 0) << end_error_;
        EXPECT_EQ(seen_.tags, std::set<std::uint64_t>{1});
        EXPECT_EQ(seen_.records, Shutter::Packets(40'000));
    }
}

// A packet that no sequential mode decodes fails the end with its message.
TEST_F(BrindakAcquisition, UndecodablePacketFailsTheEnd) {
    Prepare(1, "0:tpx3-seq-toa-tot");
    device_->Items().SetCommandHandler("TPX_SHUT_IMM", [&](const vexo_emu::CommandCall&) {
        std::vector<std::byte> stream;
        vexo_test::tpx3::Append(stream, vexo_test::tpx3::UnsupportedPacket(7));
        std::vector<std::uint8_t> bytes(stream.size());
        std::memcpy(bytes.data(), stream.data(), bytes.size());
        device_->Packets().QueueShutter(std::move(bytes));
        return vexo_emu::CommandResult{};
    });
    EXPECT_EQ(OneShutter(), -1);
    EXPECT_NE(end_error_.find("unsupported packet type"), std::string::npos) << end_error_;
}

TEST_F(BrindakAcquisition, HaltedDataEndpointFailsTheEnd) {
    Prepare(1, "0:tpx3-dd-toa-tot");
    ASSERT_EQ(vexo_acq_begin(ctx_, "1"), 0) << LastError();
    device_->Halt(0x81);
    // Once the receive has ended on the halt, a trigger would open a shutter nobody receives.
    const std::string refused = vexo_test::FinishWithin(30s, "the trigger refused after the receive ended", [&] {
        for (;;) {
            if (vexo_trigger(ctx_) != 0) return LastError();
            std::this_thread::sleep_for(5ms);
        }
    });
    EXPECT_NE(refused.find("receive has ended"), std::string::npos) << refused;
    EXPECT_EQ(EndWithin("end on a halted endpoint"), -1);
    EXPECT_FALSE(end_error_.empty());
}

TEST_F(BrindakAcquisition, CloseDuringAnAcquisitionIsPrompt) {
    Prepare(5, "0:tpx3-sorted-dd-toa-tot");
    ASSERT_EQ(vexo_acq_begin(ctx_, "1"), 0) << LastError();
    EXPECT_EQ(vexo_test::FinishWithin(30s, "close during an acquisition", [&] { return vexo_dev_close(ctx_); }), 0)
        << LastError();
}

// Abort from a second thread while the main thread ends: neither waits for the other forever.
TEST_F(BrindakAcquisition, AbortFromAnotherThreadWhileEnding) {
    Prepare(5, "0:tpx3-dd-toa-tot");
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(vexo_acq_begin(ctx_, "1"), 0) << LastError();
        std::thread aborter([&] { vexo_acq_abort(ctx_, "1"); });
        EndWithin("end racing an abort");
        aborter.join();
    }
    // After the aborts the device still gives a whole shutter.
    seen_.Reset();
    EXPECT_EQ(OneShutter(), 0) << end_error_;
    EXPECT_GT(seen_.records, 0u);
}

// Begin and end from the acquisition's own callback would wait for the thread they run on.
void EndFromCallback(vexo_acq_t*, void* user) {
    auto* state = static_cast<std::pair<vexo_ctx_t*, std::atomic<int>*>*>(user);
    int expected = 1;
    state->second->compare_exchange_strong(expected, vexo_acq_end(state->first, "1") * 10 +
                                                         -vexo_acq_begin(state->first, "1"));
}

TEST_F(BrindakAcquisition, BeginAndEndFromTheCallbackAreRefused) {
    Open(1);
    std::atomic<int> result{1};
    std::pair<vexo_ctx_t*, std::atomic<int>*> state{ctx_, &result};
    ASSERT_EQ(vexo_acq_set_data_callback(ctx_, "1", &EndFromCallback, &state), 0);
    ASSERT_EQ(vexo_chip_mode_select(ctx_, "0:tpx3-dd-toa-tot"), 0);
    ASSERT_EQ(vexo_trigger_mode_select(ctx_, kSoftware), 0);
    ASSERT_EQ(vexo_trigger_set_shutter_duration(ctx_, kShutterSeconds), 0);
    ASSERT_EQ(OneShutter(), 0) << end_error_;
    EXPECT_EQ(result.load(), -2 * 10 + 2);  // end -2, begin -2
}

}  // namespace
}  // namespace brindak_test

namespace brindak_test {
namespace {

// The three hardware trigger modes: the input is armed by the begin, each pulse (or start and
// stop) is one shutter, and an abort ends the continuous receive.
TEST_F(BrindakAcquisition, HardwareTriggersDeliverEveryShutter) {
    struct Case {
        const char* trigger;
        bool one_pulse;
    };
    const Case cases[] = {{"hardware-start-shutter-duration", true},
                          {"hardware-start-hardware-stop:level", false},
                          {"hardware-start-hardware-stop:edge", false}};
    constexpr std::size_t kStartStopPackets = 120;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trigger);
        seen_.Reset();
        Open(5);
        ASSERT_EQ(vexo_acq_set_data_callback(ctx_, "1", &Record, &seen_), 0) << LastError();
        ASSERT_EQ(vexo_chip_mode_select(ctx_, "0:tpx3-seq-toa-tot"), 0) << LastError();
        ASSERT_EQ(vexo_trigger_mode_select(ctx_, c.trigger), 0) << LastError();
        ASSERT_EQ(vexo_trigger_set_shutter_duration(ctx_, kShutterSeconds), 0) << LastError();
        vexo_emu::BrindakTriggerInput& input = device_->TriggerInput();
        EXPECT_FALSE(input.Pulse() || input.StartStop(1)) << "the input fired before it was armed";
        ASSERT_EQ(vexo_acq_begin(ctx_, "1"), 0) << LastError();
        EXPECT_EQ(vexo_trigger(ctx_), -1) << "the software trigger in a hardware mode";
        const std::size_t per_shutter = c.one_pulse ? Shutter::Packets(40'000) : kStartStopPackets;
        for (int shutter = 0; shutter < 2; ++shutter)
            ASSERT_TRUE(c.one_pulse ? input.Pulse() : input.StartStop(kStartStopPackets));
        // Both shutters arrive while the receive runs on; only then the abort ends it.
        vexo_test::FinishWithin(30s, "two shutters delivered", [&] {
            for (;;) {
                {
                    std::lock_guard lock(seen_.mutex);
                    if (seen_.records >= 2 * per_shutter) return 0;
                }
                std::this_thread::sleep_for(5ms);
            }
        });
        ASSERT_EQ(vexo_acq_abort(ctx_, "1"), 0) << LastError();
        EXPECT_EQ(EndWithin("end after the hardware shutters"), 0) << end_error_;
        EXPECT_EQ(seen_.records, 2 * per_shutter);
        EXPECT_EQ(seen_.tags, (std::set<std::uint64_t>{1, 2}));
        EXPECT_FALSE(input.Pulse() || input.StartStop(1)) << "the input stayed armed after the acquisition";
    }
}

}  // namespace
}  // namespace brindak_test

namespace brindak_test {
namespace {

struct BinnedSeen {
    std::mutex mutex;
    int deliveries = 0;
    unsigned long long counters = 0;
    std::uint64_t counted = 0;
};

void CountBins(vexo_acq_t* acq, void* user) {
    auto& seen = *static_cast<BinnedSeen*>(user);
    std::lock_guard lock(seen.mutex);
    ++seen.deliveries;
    unsigned long long count = 0;
    uint64_t* counters = nullptr;
    if (vexo_acq_tpx3_get_binned_hitcounters_count(acq, &count) == 0 &&
        vexo_acq_tpx3_get_binned_hitcounters(acq, &counters) == 0) {
        seen.counters += count;
        for (unsigned long long i = 0; i < count; ++i) seen.counted += counters[i];
    }
}

// A binned mode of one line: the line arrives with one counter per bin, and its hits are counted.
TEST_F(BrindakAcquisition, BinnedCountSumsDeliverOneLine) {
    Open(5);
    BinnedSeen seen;
    ASSERT_EQ(vexo_acq_set_data_callback(ctx_, "1", &CountBins, &seen), 0) << LastError();
    scan_params scan{8, 1, 1'000'000};  // eight bins of 1 ms, one line
    device_->ClearControlLog();
    ASSERT_EQ(vexo_chip_mode_select_ex(ctx_, "0:tpx3-binned-count-sums", &scan), 0) << LastError();
    EXPECT_EQ(Requests().front(), "OP_TOATOT_DD");
    ASSERT_EQ(vexo_trigger_mode_select(ctx_, kSoftware), 0) << LastError();
    ASSERT_EQ(vexo_trigger_set_shutter_duration(ctx_, kShutterSeconds), 0) << LastError();
    ASSERT_EQ(OneShutter(), 0) << end_error_;
    EXPECT_GE(seen.deliveries, 1);
    EXPECT_EQ(seen.counters, 8u);
    EXPECT_GT(seen.counted, 0u);
}

}  // namespace
}  // namespace brindak_test

// The first family's acquisition through the C interface against emulated detectors: every mode
// with the software trigger, the refusals of the life cycle, and what an aborted or failed
// acquisition leaves for the next one.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "brindak/brindak_fixture.hpp"
#include "packet_encoders.hpp"
#include "test_kit/time_limit.hpp"
#include "vexo_emu/brindak.hpp"
#include "vexo/acquisition.h"
#include "vexo/acquisition_metadata.h"
#include "vexo/acquisition_tpx3.h"
#include "vexo/chip.h"
#include "vexo/chip_mode.h"
#include "vexo/trigger.h"
#include "vexo_base/block_arena.hpp"
#include "vexo_base/data_buffer.hpp"

namespace brindak_test {
namespace {

using namespace std::chrono_literals;
using Shutter = vexo_emu::BrindakShutter;
using Layout = Shutter::Layout;

constexpr const char* kSoftware = "software-start-shutter-duration";
constexpr float kShutterSeconds = 0.001f;  // 40,000 ticks: 200 packets from the emulator
constexpr std::uint64_t kShutterTicks = 40'000;

// What the data callback saw; written on the library's threads, read after the end.
struct Seen {
    std::mutex mutex;
    int deliveries = 0;
    std::uint64_t raw_bytes = 0;
    std::uint64_t records = 0;
    std::set<std::uint64_t> tags;  // ToT (or event count) of the records: the shutters' numbers
    bool toa_sorted = true;
    std::uint64_t last_toa = 0;
    bool itot_event = false;  // the records are iToT/event records (set by the test)
    std::map<std::uint64_t, std::uint64_t> first_toa;  // per tag, the earliest ToA of a data-driven record
    std::vector<std::uint64_t> rising;  // the shutter start of each delivery that carries one and records
    // Binned modes: per bin in delivery order, the hits and the ToT sums; for the packets mode
    // the hits its pixel records add up to per bin.
    std::vector<std::uint64_t> bin_hits, bin_itots, bin_pixel_hits;

    void Reset() {
        std::lock_guard lock(mutex);
        deliveries = 0;
        raw_bytes = records = last_toa = 0;
        tags.clear();
        toa_sorted = true;
        first_toa.clear();
        rising.clear();
        bin_hits.clear();
        bin_itots.clear();
        bin_pixel_hits.clear();
    }
    std::uint64_t Records() {
        std::lock_guard lock(mutex);
        return records;
    }
};

enum class View { records_toa_tot, records_itot_event, vectors, sorted, binned_counts, binned_itots, binned_packets };

struct ModeCase {
    const char* mode;
    View view;
    Layout layout;
};

bool Binned(View view) {
    return view == View::binned_counts || view == View::binned_itots || view == View::binned_packets;
}

void RecordBins(vexo_acq_t* acq, Seen& seen) {
    unsigned long long count = 0;
    uint64_t* values = nullptr;
    if (vexo_acq_tpx3_get_binned_hitcounters_count(acq, &count) == 0 &&
        vexo_acq_tpx3_get_binned_hitcounters(acq, &values) == 0)
        seen.bin_hits.insert(seen.bin_hits.end(), values, values + count);
    if (vexo_acq_tpx3_get_binned_itots_count(acq, &count) == 0 && vexo_acq_tpx3_get_binned_itots(acq, &values) == 0)
        seen.bin_itots.insert(seen.bin_itots.end(), values, values + count);
    unsigned long long bins = 0;
    const binning_metadata_struct* descriptors = nullptr;
    const void* records = nullptr;
    if (vexo_acq_meta_get_bin_descriptor_count(acq, &bins) == 0 &&
        vexo_acq_meta_get_bin_descriptors(acq, &descriptors) == 0 && vexo_acq_tpx3_get_packets(acq, &records) == 0) {
        const auto* pixels = static_cast<const binned_dd_toa_tot_struct*>(records);
        for (unsigned long long b = 0; b < bins; ++b) {
            std::uint64_t hits = 0;
            const binning_metadata_struct& bin = descriptors[b];
            for (std::uint32_t k = 0; k < bin.packet_count; ++k) hits += pixels[bin.offset + k].count;
            seen.bin_pixel_hits.push_back(hits);
        }
    }
}

void Record(vexo_acq_t* acq, void* user) {
    auto& seen = *static_cast<Seen*>(user);
    std::lock_guard lock(seen.mutex);
    ++seen.deliveries;
    void* raw = nullptr;
    unsigned long long bytes = 0;
    if (vexo_acq_raw_get_data(acq, &raw, &bytes) == 0) seen.raw_bytes += bytes;
    unsigned long long rising = 0;
    const bool data_driven = vexo_acq_meta_get_shutter_rising_time_ticks(acq, &rising) == 0;
    unsigned long long bins = 0;
    unsigned long long count = 0;
    const bool has_records =
        vexo_acq_tpx3_get_packet_count(acq, &count) == 0 || vexo_acq_tpx3_get_vec_length(acq, &count) == 0;
    if (data_driven && has_records && count > 0) seen.rising.push_back(rising);
    if (vexo_acq_meta_get_bin_descriptor_count(acq, &bins) == 0 ||
        vexo_acq_tpx3_get_binned_hitcounters_count(acq, &count) == 0 ||
        vexo_acq_tpx3_get_binned_itots_count(acq, &count) == 0) {
        RecordBins(acq, seen);
    } else if (vexo_acq_tpx3_get_packet_count(acq, &count) == 0) {
        const void* packets = nullptr;
        vexo_acq_tpx3_get_packets(acq, &packets);
        seen.records += count;
        for (unsigned long long i = 0; i < count; ++i) {
            const auto* tt = static_cast<const toa_tot_struct*>(packets) + i;
            seen.tags.insert(seen.itot_event ? static_cast<const itot_event_struct*>(packets)[i].event : tt->tot);
            if (tt->toa < seen.last_toa) seen.toa_sorted = false;
            seen.last_toa = tt->toa;
            if (data_driven) {
                auto [at, fresh] = seen.first_toa.emplace(tt->tot, tt->toa);
                if (!fresh) at->second = std::min(at->second, tt->toa);
            }
        }
    } else if (vexo_acq_tpx3_get_vec_length(acq, &count) == 0) {
        seen.records += count;
        // The ToA/ToT columns carry the tag as ToT, the iToT/event ones as the event count.
        const std::uint16_t* tags = nullptr;
        if (vexo_acq_tpx3_get_tot_vec(acq, &tags) == 0 && tags == nullptr) vexo_acq_tpx3_get_event_vec(acq, &tags);
        if (tags != nullptr)
            for (unsigned long long i = 0; i < count; ++i) seen.tags.insert(tags[i]);
    }
}

class BrindakAcquisition : public BrindakDevice {
protected:
    // `scan` selects a binned mode.
    void Prepare(int type, const char* mode, float seconds = kShutterSeconds, scan_params* scan = nullptr) {
        Open(type);
        ASSERT_EQ(vexo_acq_set_data_callback(ctx_, "1", &Record, &seen_), 0) << LastError();
        if (scan)
            ASSERT_EQ(vexo_chip_mode_select_ex(ctx_, mode, scan), 0) << LastError();
        else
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

    // The shutter duration the device holds, in ticks.
    std::uint64_t ShutterTicks() const {
        return static_cast<std::uint64_t>(device_->Items().State("TPX_SHUT_DUR"));
    }

    // Waits (hang guard only) until the callback has seen `count` records.
    void WaitForRecords(std::uint64_t count) {
        vexo_test::FinishWithin(30s, "the shutters' records delivered", [&] {
            while (seen_.Records() < count) std::this_thread::sleep_for(5ms);
            return 0;
        });
    }

    std::string end_error_;

    Seen seen_;
};

// The bins a line of `bins` bins of `width` (record units) from the shutter's start gets from
// the emulator's data-driven shutter of `ticks`: hits and ToT sums per bin.
struct ExpectedBins {
    std::vector<std::uint64_t> hits, itots;
};
ExpectedBins BinsOf(std::uint64_t ticks, std::uint32_t tag, std::uint64_t width, std::uint32_t bins) {
    ExpectedBins out{std::vector<std::uint64_t>(bins), std::vector<std::uint64_t>(bins)};
    const std::size_t packets = Shutter::Packets(static_cast<std::int64_t>(ticks));
    for (const Shutter::Hit& hit : Shutter::DataDrivenHits(packets, ticks, tag)) {
        const std::uint64_t bin = hit.toa / width;
        if (bin >= bins) continue;
        ++out.hits[bin];
        out.itots[bin] += hit.tot;
    }
    return out;
}

// Every mode on the oldest and a newer board with the software trigger: what arrived is what
// the emulator sent, record for record, tagged with the first shutter, and the binned modes
// count the shutter's hits into the bins their times fall in.
TEST_F(BrindakAcquisition, EveryModeDeliversTheShutterSent) {
    const ModeCase cases[] = {
        {"0:tpx3-seq-toa-tot", View::records_toa_tot, Layout::seq_toa_tot},
        {"0:tpx3-seq-itot-event", View::records_itot_event, Layout::seq_itot_event},
        {"0:tpx3-dd-toa-tot", View::records_toa_tot, Layout::data_driven},
        {"0:tpx3-seq-toa-tot-vec", View::vectors, Layout::seq_toa_tot},
        {"0:tpx3-seq-itot-event-vec", View::vectors, Layout::seq_itot_event},
        {"0:tpx3-dd-toa-tot-vec", View::vectors, Layout::data_driven},
        {"0:tpx3-sorted-dd-toa-tot", View::sorted, Layout::data_driven},
        {"0:tpx3-binned-count-sums", View::binned_counts, Layout::data_driven},
        {"0:tpx3-binned-itot-sums", View::binned_itots, Layout::data_driven},
        {"0:tpx3-binned-packets", View::binned_packets, Layout::data_driven},
    };
    const std::size_t packets = Shutter::Packets(kShutterTicks);
    // Eight bins of 125 us (5,000 ticks): the 1 ms shutter fills them all.
    scan_params scan{8, 1, 125'000};
    const std::uint64_t bin_width = scan.dwell_time_ * 16 / 25;
    for (int type : {1, 5}) {
        for (const ModeCase& c : cases) {
            SCOPED_TRACE(std::to_string(type) + " " + c.mode);
            seen_.Reset();
            seen_.itot_event = c.view == View::records_itot_event;
            Prepare(type, c.mode, kShutterSeconds, Binned(c.view) ? &scan : nullptr);
            const ExpectedBins bins = BinsOf(ShutterTicks(), 1, bin_width, scan.width_);
            ASSERT_GT(*std::min_element(bins.hits.begin(), bins.hits.end()), 0u) << "every bin gets hits";
            const std::uint64_t before = device_->Packets().BytesSent();
            ASSERT_EQ(OneShutter(), 0) << end_error_;
            const std::uint64_t sent = device_->Packets().BytesSent() - before;
            // A data-driven shutter opens with its time packet.
            const bool data_driven = c.layout == Layout::data_driven;
            EXPECT_EQ(sent, (packets + (data_driven ? 1 : 0)) * 6);
            EXPECT_GE(seen_.deliveries, 1);
            if (c.view != View::sorted && !Binned(c.view)) {
                EXPECT_EQ(seen_.raw_bytes, sent);
            }
            switch (c.view) {
            case View::binned_counts:
                EXPECT_EQ(seen_.bin_hits, bins.hits);
                break;
            case View::binned_itots:
                EXPECT_EQ(seen_.bin_itots, bins.itots);
                break;
            case View::binned_packets:
                EXPECT_EQ(seen_.bin_hits, bins.hits);
                EXPECT_EQ(seen_.bin_itots, bins.itots);
                EXPECT_EQ(seen_.bin_pixel_hits, bins.hits);
                break;
            default:
                // One record per hit, every one tagged with this (the first) shutter.
                EXPECT_EQ(seen_.records, packets);
                EXPECT_EQ(seen_.tags, std::set<std::uint64_t>{1});
                break;
            }
            if (data_driven && !Binned(c.view) && c.view != View::vectors) {
                // The device sends neighbours out of time order: only the sorted mode orders them.
                EXPECT_EQ(seen_.toa_sorted, c.view == View::sorted);
                EXPECT_EQ(seen_.first_toa, (std::map<std::uint64_t, std::uint64_t>{{1, Shutter::kGapTicks << 4}}));
            }
            if (data_driven && !Binned(c.view)) {
                // Every delivery of records names the shutter's start.
                EXPECT_FALSE(seen_.rising.empty());
                for (std::uint64_t start : seen_.rising) EXPECT_EQ(start, Shutter::kGapTicks << 4);
            }
        }
    }
}

// What a sequential delivery carried: its raw bytes and each record as address and the two
// fields, from the records or the columns alike.
struct SequentialSeen {
    std::mutex mutex;
    std::vector<std::uint8_t> raw;
    std::vector<std::array<std::uint64_t, 3>> records;
};

void RecordSequential(vexo_acq_t* acq, void* user) {
    auto& seen = *static_cast<SequentialSeen*>(user);
    std::lock_guard lock(seen.mutex);
    void* raw = nullptr;
    unsigned long long bytes = 0;
    if (vexo_acq_raw_get_data(acq, &raw, &bytes) == 0 && bytes > 0) {
        const auto* first = static_cast<const std::uint8_t*>(raw);
        seen.raw.insert(seen.raw.end(), first, first + bytes);
    }
    unsigned long long count = 0;
    const void* packets = nullptr;
    if (vexo_acq_tpx3_get_packet_count(acq, &count) == 0 && vexo_acq_tpx3_get_packets(acq, &packets) == 0) {
        // Both record layouts are an address, a 32-bit and a 64-bit field.
        const auto* records = static_cast<const toa_tot_struct*>(packets);
        for (unsigned long long i = 0; i < count; ++i)
            seen.records.push_back({records[i].address, records[i].tot, records[i].toa});
        return;
    }
    if (vexo_acq_tpx3_get_vec_length(acq, &count) != 0) return;
    const std::uint32_t* address = nullptr;
    const std::uint32_t* toa = nullptr;
    const std::uint16_t *tot = nullptr, *itot = nullptr, *event = nullptr;
    vexo_acq_tpx3_get_pixel_address_vec(acq, &address);
    vexo_acq_tpx3_get_toa_vec(acq, &toa);
    vexo_acq_tpx3_get_tot_vec(acq, &tot);
    vexo_acq_tpx3_get_itot_vec(acq, &itot);
    vexo_acq_tpx3_get_event_vec(acq, &event);
    for (unsigned long long i = 0; i < count; ++i) {
        if (toa != nullptr && tot != nullptr)
            seen.records.push_back({address[i], tot[i], toa[i]});
        else if (itot != nullptr && event != nullptr)
            seen.records.push_back({address[i], itot[i], event[i]});
    }
}

// The emulator's pattern shutters (what the whole-acquisition benchmark streams) carry the
// packets of the operation mode the library set on the chip: each sequential mode takes them
// without a failure, and its records are the pattern's pixel packets, field for field.
TEST_F(BrindakAcquisition, PatternShuttersFollowTheSelectedMode) {
    const ModeCase cases[] = {
        {"0:tpx3-seq-toa-tot", View::records_toa_tot, Layout::seq_toa_tot},
        {"0:tpx3-seq-toa-tot-vec", View::vectors, Layout::seq_toa_tot},
        {"0:tpx3-seq-itot-event", View::records_itot_event, Layout::seq_itot_event},
        {"0:tpx3-seq-itot-event-vec", View::vectors, Layout::seq_itot_event},
        {"0:tpx3-dd-toa-tot", View::records_toa_tot, Layout::data_driven},
    };
    // More than two of the sequential modes' transfers (27 packets of 15,360 bytes), and more
    // than a sequential pattern, which starts again from its beginning.
    constexpr std::size_t kPackets = 2 * 69'120 + 1'001;
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.mode);
        Prepare(5, c.mode);
        SequentialSeen seen;
        ASSERT_EQ(vexo_acq_set_data_callback(ctx_, "1", &RecordSequential, &seen), 0) << LastError();
        device_->Items().SetCommandHandler("TPX_SHUT_IMM", [&](const vexo_emu::CommandCall&) {
            device_->Packets().OpenShutter(kPackets);
            return vexo_emu::CommandResult{};
        });
        ASSERT_EQ(OneShutter(), 0) << end_error_;
        const auto pattern = vexo_emu::PacketSource::PatternOf(c.layout);
        ASSERT_FALSE(pattern.empty());
        std::vector<std::uint8_t> sent(kPackets * 6);
        for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = pattern[i % pattern.size()];
        EXPECT_TRUE(seen.raw == sent) << "the raw bytes are the layout's pattern, from its start";
        std::vector<std::array<std::uint64_t, 3>> expected;
        std::size_t controls = 0;
        for (std::size_t i = 0; i < kPackets; ++i) {
            std::uint64_t p = 0;
            for (int b = 0; b < 6; ++b) p |= std::uint64_t{sent[6 * i + b]} << (8 * b);
            const std::uint64_t address = (p >> 30) & 0xFFFF;
            switch (p >> 46) {
            case 0:
                if (c.layout == Layout::seq_toa_tot)
                    expected.push_back({address, (p >> 20) & 0x3FF, p & 0xFFFFF});
                else if (c.layout == Layout::seq_itot_event)
                    expected.push_back({address, (p >> 4) & 0x3FFF, (p >> 20) & 0x3FF});
                else
                    expected.push_back({address, (p >> 20) & 0x3FF, 0});
                break;
            case 3: ++controls; break;
            default: ADD_FAILURE() << "packet " << i << " is neither a pixel nor a control packet"; break;
            }
        }
        EXPECT_GT(controls, 0u) << "the frames open with control packets";
        if (c.layout == Layout::data_driven) {
            // Extended times: only the pixels and their ToT are the packets' own fields.
            ASSERT_EQ(seen.records.size(), expected.size());
            for (auto& r : seen.records) r[2] = 0;
        }
        EXPECT_TRUE(seen.records == expected) << seen.records.size() << " records, " << expected.size() << " expected";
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
    refuse("NaN", vexo_trigger_set_shutter_duration(ctx_, std::numeric_limits<float>::quiet_NaN()), -3,
           "not a finite number");
    refuse("negative", vexo_trigger_set_shutter_duration(ctx_, -1.0f), -3, "is negative");
    refuse("infinite", vexo_trigger_set_shutter_duration(ctx_, std::numeric_limits<float>::infinity()), -3,
           "not a finite number");
    refuse("60 s", vexo_trigger_set_shutter_duration(ctx_, 60.0f), -3, "out of range");
    scan_params zeros{0, 4, 1000};
    refuse("Ex with zeros", vexo_chip_mode_select_ex(ctx_, "0:tpx3-binned-count-sums", &zeros), -3, "zero");
    EXPECT_TRUE(Requests().empty()) << "refused calls sent " << Requests().front();
    // Durations count the ticks they name, rounded up: not one more for a float's binary excess.
    const std::pair<float, const char*> ticks[] = {
        {0.001f, "TPX_SHUT_DUR=40000"}, {0.05f, "TPX_SHUT_DUR=2000000"}, {1e-9f, "TPX_SHUT_DUR=1"}};
    for (const auto& [seconds, sent] : ticks) {
        EXPECT_EQ(vexo_trigger_set_shutter_duration(ctx_, seconds), 0) << LastError();
        EXPECT_EQ(Requests().back(), sent);
    }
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

// An abort before the shutter, while a shutter is sent, or of a continuous hardware receive:
// the end collects both threads, stops the device and drains what it left (here also a stale
// shutter tagged 99 that the device still sends), so the next acquisition sees its own shutter
// only.
TEST_F(BrindakAcquisition, AbortLeavesNothingForTheNextAcquisition) {
    struct Case {
        const char* what;
        int type;
        const char* trigger;
        bool fire;  // a shutter opens before the abort
    };
    const Case cases[] = {
        {"abort before the shutter", 1, kSoftware, false},
        {"abort before the shutter", 5, kSoftware, false},
        {"abort after the trigger", 1, kSoftware, true},
        {"abort after the trigger", 5, kSoftware, true},
        {"abort of the continuous hardware receive", 5, "hardware-start-shutter-duration", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " on type " + std::to_string(c.type));
        seen_.Reset();
        Prepare(c.type, "0:tpx3-seq-toa-tot");
        ASSERT_EQ(vexo_trigger_mode_select(ctx_, c.trigger), 0) << LastError();
        ASSERT_EQ(vexo_trigger_set_shutter_duration(ctx_, kShutterSeconds), 0) << LastError();
        ASSERT_EQ(vexo_acq_begin(ctx_, "1"), 0) << LastError();
        if (c.fire) {
            if (std::string(c.trigger) == kSoftware)
                ASSERT_EQ(vexo_trigger(ctx_), 0) << LastError();
            else
                ASSERT_TRUE(device_->TriggerInput().Pulse());
        }
        ASSERT_EQ(vexo_acq_abort(ctx_, "1"), 0) << LastError();
        device_->Packets().QueueShutter(Shutter::Sequential(Layout::seq_toa_tot, 50, 99));
        EndWithin("end after abort");
        if (std::string(c.trigger) != kSoftware) {
            ASSERT_EQ(vexo_trigger_mode_select(ctx_, kSoftware), 0) << LastError();
            ASSERT_EQ(vexo_trigger_set_shutter_duration(ctx_, kShutterSeconds), 0) << LastError();
        }
        seen_.Reset();
        ASSERT_EQ(OneShutter(), 0) << end_error_;
        const std::uint64_t own = c.fire ? 2 : 1;  // the board numbers its shutters
        EXPECT_EQ(seen_.tags, std::set<std::uint64_t>{own});
        EXPECT_EQ(seen_.records, Shutter::Packets(kShutterTicks));
    }
}

// An open device keeps what its acquisitions used cached for the next one of its mode, also
// across a new selection of the same mode (a binned mode's scan changes that way); a change of
// mode lets the cache go, since the new mode asks for other sizes.
TEST_F(BrindakAcquisition, ChangingTheModeLetsTheLastModesCachedMemoryGo) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "received buffers come from the heap under the address sanitizer, not from the pool";
#endif
    vexo::BlockArena& buffers = vexo::PacketBufferArena();
    Prepare(5, "0:tpx3-dd-toa-tot");
    ASSERT_EQ(OneShutter(), 0) << end_error_;
    // The stream's transfers in flight, each a full buffer, are back in the cache.
    const std::size_t cached = buffers.BytesCached();
    ASSERT_GT(cached, std::size_t{3} * 3'870'720);
    ASSERT_EQ(vexo_chip_mode_select(ctx_, "0:tpx3-dd-toa-tot"), 0) << LastError();
    EXPECT_EQ(buffers.BytesCached(), cached);
    ASSERT_EQ(vexo_chip_mode_select(ctx_, "0:tpx3-seq-toa-tot"), 0) << LastError();
    // An idle arena that nobody keeps warm holds two blocks at most.
    EXPECT_LE(buffers.BytesCached(), std::size_t{2} * 4 << 20);
    // Kept warm again: the new mode's acquisition leaves its own buffers cached.
    ASSERT_EQ(OneShutter(), 0) << end_error_;
    EXPECT_GT(buffers.BytesCached(), 0u);
}

// Every begin restarts the detector's time (TPX_T0_SYNC): within one acquisition the hardware
// shutters follow each other in time, and the next acquisition's start from zero again, so
// their records carry the same times as the first acquisition's.
TEST_F(BrindakAcquisition, EachBeginRestartsTheDetectorsTime) {
    Prepare(5, "0:tpx3-dd-toa-tot");
    ASSERT_EQ(vexo_trigger_mode_select(ctx_, "hardware-start-shutter-duration"), 0) << LastError();
    ASSERT_EQ(vexo_trigger_set_shutter_duration(ctx_, kShutterSeconds), 0) << LastError();
    const std::size_t packets = Shutter::Packets(kShutterTicks);
    const std::uint64_t first = Shutter::kGapTicks << 4;
    const std::uint64_t second = (2 * Shutter::kGapTicks + ShutterTicks()) << 4;
    for (std::uint64_t round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        seen_.Reset();
        ASSERT_EQ(vexo_acq_begin(ctx_, "1"), 0) << LastError();
        ASSERT_TRUE(device_->TriggerInput().Pulse());
        ASSERT_TRUE(device_->TriggerInput().Pulse());
        WaitForRecords(2 * packets);
        ASSERT_EQ(vexo_acq_abort(ctx_, "1"), 0) << LastError();
        ASSERT_EQ(EndWithin("end after two hardware shutters"), 0) << end_error_;
        const std::uint64_t tag = 2 * round + 1;
        EXPECT_EQ(seen_.first_toa, (std::map<std::uint64_t, std::uint64_t>{{tag, first}, {tag + 1, second}}));
        ASSERT_FALSE(seen_.rising.empty());
        EXPECT_EQ(seen_.rising.front(), first);
        EXPECT_EQ(seen_.rising.back(), second);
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
        const std::size_t per_shutter = c.one_pulse ? Shutter::Packets(kShutterTicks) : kStartStopPackets;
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

namespace brindak_test {
namespace {

// A software shutter of 20 s streaming at a slow link's pace on one time line, in `mode` (with
// 1 ms bins when binned), begun and triggered; returns once a few transfers went out. Only what
// the test does next ends it within the test.
class StreamingAcquisition : public BrindakAcquisition {
protected:
    void BeginStreaming(const char* mode) {
        seen_.Reset();
        scan_params scan{100, 1, 1'000'000};
        const bool binned = std::string(mode).find("binned") != std::string::npos;
        Prepare(5, mode, 20.0f, binned ? &scan : nullptr);
        vexo_emu::StreamWholeShutters(device_->Items(), device_->Packets());
        device_->Packets().SetPace(32e6);
        device_->Packets().SetContinuousTime(true);
        ASSERT_EQ(vexo_acq_begin(ctx_, "1"), 0) << LastError();
        ASSERT_EQ(vexo_trigger(ctx_), 0) << LastError();
        vexo_test::FinishWithin(30s, "the shutter streaming", [&] {
            while (device_->Packets().BytesSent() < (std::uint64_t{2} << 20)) std::this_thread::sleep_for(2ms);
            return 0;
        });
    }

    // Opens the detector BNDK5 on the context and runs one short data-driven shutter.
    void OpenAgainAndTakeAShutter() {
        ASSERT_EQ(vexo_dev_open(ctx_, "usb:sn:BNDK5"), 0) << LastError();
        ASSERT_EQ(vexo_acq_set_data_callback(ctx_, "1", &Record, &seen_), 0) << LastError();
        ASSERT_EQ(vexo_chip_mode_select(ctx_, "0:tpx3-dd-toa-tot"), 0) << LastError();
        ASSERT_EQ(vexo_trigger_mode_select(ctx_, kSoftware), 0) << LastError();
        ASSERT_EQ(vexo_trigger_set_shutter_duration(ctx_, kShutterSeconds), 0) << LastError();
        seen_.Reset();
        EXPECT_EQ(OneShutter(), 0) << end_error_;
        EXPECT_GT(Deliveries(), 0);
    }

    int Deliveries() {
        std::lock_guard lock(seen_.mutex);
        return seen_.deliveries;
    }

    // Nothing is delivered any more: the count stays for a while.
    void ExpectNoMoreDeliveries(const char* after) {
        const int deliveries = Deliveries();
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(Deliveries(), deliveries) << "a delivery after " << after;
    }

    static constexpr const char* kModes[] = {"0:tpx3-dd-toa-tot", "0:tpx3-seq-toa-tot-vec", "0:tpx3-sorted-dd-toa-tot",
                                             "0:tpx3-binned-count-sums", "0:tpx3-binned-packets"};
};

// A detector unplugged while its shutter streams: in every kind of mode the end comes back
// with an error instead of waiting for data that cannot come, nothing is delivered after it,
// and the device closes; plugged in again, it opens on the same context.
TEST_F(StreamingAcquisition, AnUnplugFailsTheEndAndTheDeviceCloses) {
    for (const char* mode : kModes) {
        SCOPED_TRACE(mode);
        ASSERT_NO_FATAL_FAILURE(BeginStreaming(mode));
        device_->Unplug();
        EXPECT_EQ(EndWithin("the end after an unplug"), -1);
        EXPECT_FALSE(end_error_.empty());
        ExpectNoMoreDeliveries("the end returned");
        EXPECT_NE(vexo_acq_begin(ctx_, "1"), 0) << "a new acquisition on an unplugged device";
        EXPECT_EQ(vexo_test::FinishWithin(30s, "the close of an unplugged device", [&] { return vexo_dev_close(ctx_); }),
                  0);

        // Plugged in again, it opens on the same context and acquires.
        vexo_emu::DeviceProfile profile;
        profile.device_type = 5;
        profile.serial = "BNDK5";
        device_ = &emulator_->Attach(profile);
        ASSERT_NO_FATAL_FAILURE(OpenAgainAndTakeAShutter());
    }
}

// A program that deletes its context while a shutter streams, without ending the acquisition
// or closing the device: the deletion stops the acquisition's threads before it returns, and
// the callback is not called after it. The device stays usable for a new context.
TEST_F(StreamingAcquisition, DeletingTheContextStopsTheAcquisition) {
    for (const char* mode : kModes) {
        SCOPED_TRACE(mode);
        ASSERT_NO_FATAL_FAILURE(BeginStreaming(mode));
        vexo_ctx_t* ctx = std::exchange(ctx_, nullptr);
        EXPECT_EQ(vexo_test::FinishWithin(30s, "the context's deletion", [&] { return vexo_ctx_delete(ctx); }), 0);
        ExpectNoMoreDeliveries("the context was deleted");
        EXPECT_TRUE(device_->WaitForOpenHandles(0, 10s)) << "the deleted context kept its connection";

        // The same detector opens again and takes a whole shutter.
        ctx_ = vexo_ctx_new();
        ASSERT_NO_FATAL_FAILURE(OpenAgainAndTakeAShutter());
    }
}

}  // namespace
}  // namespace brindak_test

namespace brindak_test {
namespace {

// Four detectors of one process acquiring at the same time, each on its own context and
// thread and in a mode of its own (the modes share the process's pools, schedulers and
// transport): shutter after shutter, each delivers exactly its own detector's data.
TEST(SeveralDetectors, AcquireAtOnceAndEachDeliversItsOwnShutters) {
    struct Unit {
        int type;
        const char* mode;
        View view;
        vexo_emu::Device* device = nullptr;
        vexo_ctx_t* ctx = nullptr;
        Seen seen{};
        std::vector<std::string> faults{};
    };
    Unit units[] = {{.type = 5, .mode = "0:tpx3-sorted-dd-toa-tot", .view = View::sorted},
                    {.type = 1, .mode = "0:tpx3-dd-toa-tot", .view = View::records_toa_tot},
                    {.type = 4, .mode = "0:tpx3-dd-toa-tot-vec", .view = View::vectors},
                    {.type = 5, .mode = "0:tpx3-binned-itot-sums", .view = View::binned_itots}};
    constexpr int kShutters = 12;
    scan_params scan{8, 1, 125'000};
    const std::uint64_t bin_width = scan.dwell_time_ * 16 / 25;

    vexo_emu::Emulator emulator;
    for (std::size_t i = 0; i < std::size(units); ++i) {
        vexo_emu::DeviceProfile profile;
        profile.device_type = units[i].type;
        profile.serial = "MULTI" + std::to_string(i);
        units[i].device = &emulator.Attach(profile);
    }
    for (std::size_t i = 0; i < std::size(units); ++i) {
        Unit& u = units[i];
        u.ctx = vexo_ctx_new();
        ASSERT_NE(u.ctx, nullptr);
        ASSERT_EQ(vexo_dev_open(u.ctx, ("usb:sn:MULTI" + std::to_string(i)).c_str()), 0);
        ASSERT_EQ(vexo_acq_set_data_callback(u.ctx, "1", &Record, &u.seen), 0);
        ASSERT_EQ(Binned(u.view) ? vexo_chip_mode_select_ex(u.ctx, u.mode, &scan) : vexo_chip_mode_select(u.ctx, u.mode),
                  0);
        ASSERT_EQ(vexo_trigger_mode_select(u.ctx, kSoftware), 0);
        ASSERT_EQ(vexo_trigger_set_shutter_duration(u.ctx, kShutterSeconds), 0);
    }

    auto run = [&](Unit& u) {
        const auto ticks = static_cast<std::uint64_t>(u.device->Items().State("TPX_SHUT_DUR"));
        const std::size_t packets = Shutter::Packets(static_cast<std::int64_t>(ticks));
        for (int shutter = 1; shutter <= kShutters; ++shutter) {
            u.seen.Reset();
            const std::string at = std::string(u.mode) + " shutter " + std::to_string(shutter) + ": ";
            if (vexo_acq_begin(u.ctx, "1") != 0 || vexo_trigger(u.ctx) != 0 || vexo_acq_end(u.ctx, "1") != 0) {
                u.faults.push_back(at + "the acquisition failed");
                return;
            }
            std::lock_guard lock(u.seen.mutex);
            if (Binned(u.view)) {
                // The board numbers its shutters, and the number is the hits' ToT.
                if (u.seen.bin_itots != BinsOf(ticks, static_cast<std::uint32_t>(shutter), bin_width, scan.width_).itots)
                    u.faults.push_back(at + "other bins");
                continue;
            }
            if (u.seen.records != packets) u.faults.push_back(at + std::to_string(u.seen.records) + " records");
            if (u.seen.tags != std::set<std::uint64_t>{static_cast<std::uint64_t>(shutter)})
                u.faults.push_back(at + "records of another shutter");
            if (u.view == View::sorted && !u.seen.toa_sorted) u.faults.push_back(at + "out of time order");
        }
    };
    std::vector<std::thread> threads;
    vexo_test::FinishWithin(120s, "the detectors' acquisitions", [&] {
        for (Unit& u : units) threads.emplace_back(run, std::ref(u));
        for (std::thread& t : threads) t.join();
        return 0;
    });
    for (Unit& u : units) {
        EXPECT_TRUE(u.faults.empty()) << ::testing::PrintToString(u.faults);
        EXPECT_EQ(vexo_dev_close(u.ctx), 0);
        EXPECT_EQ(vexo_ctx_delete(u.ctx), 0);
    }
}

}  // namespace
}  // namespace brindak_test

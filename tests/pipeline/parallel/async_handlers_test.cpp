// The sorted and binned handlers end to end: generated shutters in, deliveries out, with
// every step under a time limit. Run with parallelism 1 and several threads.
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <oneapi/tbb/global_control.h>

#include <gtest/gtest.h>

#include "packet_encoders.hpp"
#include "stream_generator.hpp"
#include "test_kit/log_capture.hpp"
#include "test_kit/time_limit.hpp"
#include "test_buffers.hpp"
#include "tpx3_binned_count_sums_handler.hpp"
#include "tpx3_binned_itot_sums_handler.hpp"
#include "tpx3_binned_packets_handler.hpp"
#include "tpx3_sorted_dd_toa_tot_handler.hpp"
#include "vexo_pipeline/data_factories.hpp"
#include "vexo/acquisition_metadata.h"
#include "vexo/acquisition_tpx3.h"
#include "Tpx3Pipeline/bin/scan_parameters.hpp"
#include "vexo_log/log.hpp"
#include "vexo_sdkcpp/acquisition.hpp"

namespace {

using namespace vexo_test;
using vexo_pipeline::ITpx3DataHandler;
using vexo_sdkcpp::IAcquisitionData;
using Tpx3Pipeline::Binning::ScanParameters;

// Small buffers keep the shutters short while still spanning many of them.
constexpr std::size_t kFull = 6 * 4000;

// At half a hit per tick the length sets the number of buffers: 120,000 ticks give about 60,000
// hits, and at 4000 packets a buffer that is about 15 buffers. Tests that need a minimum number of
// buffers assert it, so a change of the rate or of kFull shows there first.
StreamOptions Options(std::uint64_t seed, std::uint64_t startTicks, std::uint64_t lengthTicks) {
    StreamOptions o;
    o.seed = seed;
    o.hitsPerTick = 0.5;
    o.maxDisorderTicks = 300;
    o.shutterStartTicks = startTicks;
    o.shutterLengthTicks = lengthTicks;
    o.tdcPerTick = 0.0002;
    o.fullBufferBytes = kFull;
    return o;
}

// Hands over the whole shutter on the calling thread, each buffer moved into the handler, which
// owns it from then on. The buffers are made anew on every call, so one shutter can be fed several
// times.
void Feed(ITpx3DataHandler& handler, const GeneratedShutter& shutter) {
    auto buffers = shutter.MakeBuffers();
    for (std::size_t i = 0; i < buffers.size(); ++i)
        handler.OnData(std::move(buffers[i]), int(shutter.bufferSizes[i]));
}

// Owns copies of a delivery's contents, so that a test can examine them after the callback has
// returned without keeping pointers into the delivery.
struct SortedDelivery {
    std::vector<toa_tot_struct> packets;
    std::uint64_t shutterStart = 0;
    std::array<std::vector<std::uint64_t>, 3> tdc;
};

// Copies what a sorted delivery shows through the data interfaces.
SortedDelivery ReadSorted(IAcquisitionData& data) {
    SortedDelivery d;
    auto& pkt = data.GetTpx3AcqPktDataImpl();
    auto* first = static_cast<const toa_tot_struct*>(pkt.GetTpx3Packets());
    // The count may be 0, as in the delivery of the stop; the range is then empty and nothing is
    // read through the pointer.
    d.packets.assign(first, first + pkt.GetTpx3PacketCount());
    d.shutterStart = data.GetShutterMdImpl().GetShutterRisingTimeTicks();
    auto& tdc = data.GetTdcMdImpl();
    for (int i = 0; i < 3; ++i) {
        const auto* t = tdc.GetTdcToas(i);
        d.tdc[i].assign(t, t + tdc.GetTdcToasCount(i));
    }
    return d;
}

// The test parameter is the thread limit for TBB. Buffer counts are reset before each test and
// checked after it, so a test has to release its handler before its body ends; a buffer still held
// by then counts as a leak.
class AsyncHandlers : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { ResetBufferCounts(); }
    void TearDown() override {
        // Runs after the test body, when its local handlers and buffers are gone, so nothing may
        // be live here whichever way the test ended.
        const auto counts = GetBufferCounts();
        EXPECT_EQ(counts.Live(), 0u) << "every received buffer is released";
        EXPECT_EQ(counts.badFrees, 0u);
    }
    // The limit holds as long as this object lives. As a member it is set before the test body
    // makes a handler and lifted only after TearDown.
    oneapi::tbb::global_control limit{oneapi::tbb::global_control::max_allowed_parallelism,
                                      std::size_t(GetParam())};
};

// Joins all deliveries in the order they came and compares the result with the generator's own
// hits, sorted by time. Order within one delivery would not be enough: the records must also be in
// order from one delivery to the next.
TEST_P(AsyncHandlers, SortedShutterOverManyBuffersComesOutGloballySorted) {
    const auto shutter = GenerateShutter(Options(3, 0x1000'0000, 120'000));
    // With a single buffer the test would pass without any sorting across buffer borders.
    ASSERT_GT(shutter.bufferSizes.size(), 8u);

    std::mutex mutex;  // guards deliveries
    std::vector<SortedDelivery> deliveries;
    {
        auto handler = std::make_shared<vexo_pipeline::Tpx3SortedDdToaTotHandler>(
            [&](IAcquisitionData& data) {
                // The sorted mode has records but neither raw content nor column vectors, so those
                // getters must throw. The TDC indices tried lie just outside the valid 0 to 2, one
                // on each side.
                EXPECT_THROW(data.GetRawContent(), std::runtime_error);
                EXPECT_THROW(data.GetTdcMdImpl().GetTdcToas(3), std::out_of_range);
                EXPECT_THROW(data.GetTdcMdImpl().GetTdcToasCount(-1), std::out_of_range);
                EXPECT_THROW(data.GetTpx3AcqVecDataImpl(), vexo_sdkcpp::exception::UnsupportedInterface);
                auto d = ReadSorted(data);
                // The callback runs on the handler's own thread. Copying is done before the lock
                // is taken, which leaves only the move inside it.
                std::lock_guard lock(mutex);
                deliveries.push_back(std::move(d));
            },
            int(kFull));
        FinishWithin(kHangLimit, "feeding the sorted handler", [&] { Feed(*handler, shutter); });
        // The last buffer stopped the pipeline and waited: everything is delivered.
        std::lock_guard lock(mutex);
        ASSERT_EQ(deliveries.size(), shutter.bufferSizes.size() + 1) << "one per buffer, then the stop";
        EXPECT_TRUE(deliveries.back().packets.empty());
        EXPECT_EQ(handler->GetFailures().count, 0u);
        // The lock on the deliveries is still held here. The release must therefore deliver
        // nothing more: a further callback would wait for the mutex, and the release would run
        // into its time limit.
        FinishWithin(kHangLimit, "releasing the handler", [&] { handler.reset(); });
    }

    std::vector<toa_tot_struct> got;
    std::array<std::vector<std::uint64_t>, 3> tdc;
    for (const auto& d : deliveries) {
        // Appended without sorting again, so that a delivery out of turn shows up in the
        // comparison below.
        got.insert(got.end(), d.packets.begin(), d.packets.end());
        for (int i = 0; i < 3; ++i) tdc[i].insert(tdc[i].end(), d.tdc[i].begin(), d.tdc[i].end());
        // The stop's delivery belongs to no buffer, so its shutter start is not compared.
        if (&d != &deliveries.back()) {
            EXPECT_EQ(d.shutterStart, shutter.shutterStart);
        }
    }
    auto expected = shutter.hits;
    // A stable sort leaves hits of equal time in the order of shutter.hits, and the handler must
    // do the same: times 5, 3, 5 have to come out as 3, the first 5, the second 5. With an
    // unstable sort the address and ToT checks could fail on ties.
    std::stable_sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.toa < b.toa; });
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        // Assertions rather than expectations: one shifted record would otherwise report a
        // mismatch for thousands of packets after it.
        ASSERT_EQ(got[i].toa, expected[i].toa) << "packet " << i;
        ASSERT_EQ(got[i].address, expected[i].address) << "packet " << i;
        ASSERT_EQ(got[i].tot, expected[i].tot) << "packet " << i;
    }
    // Compared list by list and unsorted, so the TDC times too must arrive complete and in order
    // across the deliveries.
    EXPECT_EQ(tdc, shutter.tdcToas);
}

// Feeds the same shutter twice. The second round must return in time and reach no callback, and
// TearDown checks that its buffers were released as well.
TEST_P(AsyncHandlers, SortedBuffersAfterTheStopAreReleasedUnused) {
    const auto shutter = GenerateShutter(Options(4, 0x100'0000, 20'000));
    std::atomic<int> calls{0};
    auto handler = std::make_shared<vexo_pipeline::Tpx3SortedDdToaTotHandler>(
        [&](IAcquisitionData&) { ++calls; }, int(kFull));
    FinishWithin(kHangLimit, "feeding", [&] { Feed(*handler, shutter); });
    // Feeding returns only after the stop has delivered everything, so this number is final and
    // the comparison below does not depend on timing.
    const int delivered = calls.load();
    FinishWithin(kHangLimit, "feeding after the stop", [&] { Feed(*handler, shutter); });
    EXPECT_EQ(calls.load(), delivered);
    FinishWithin(kHangLimit, "releasing", [&] { handler.reset(); });
}

// No buffer ever arrives, so it is the release that stops the pipeline. The stop still makes its
// one delivery, with no packets in it, and that delivery must be over when the release returns, as
// the counters are read right after it.
TEST_P(AsyncHandlers, SortedIdleStopDeliversOneEmptyOutput) {
    std::atomic<int> calls{0};
    std::atomic<std::size_t> packets{0};
    auto handler = vexo_pipeline::Tpx3DataFactory::CreateTpx3SortedDdToaTotHandler([&](IAcquisitionData& d) {
        ++calls;
        packets += d.GetTpx3AcqPktDataImpl().GetTpx3PacketCount();
    });
    FinishWithin(kHangLimit, "destroying an idle handler", [&] { handler.reset(); });
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(packets.load(), 0u);
}

// Each way a run can fail: everything still returns in time, the failure is kept, and every
// buffer is released.
TEST_P(AsyncHandlers, EveryFailureEndsTheRunInTime) {
    auto good = GenerateShutter(Options(5, 0x100'0000, 60'000));
    // Buffer 2 is the one to be corrupted, so it has to exist and must not be the last: the
    // buffers after it show that feeding goes on after a failure.
    ASSERT_GT(good.bufferSizes.size(), 4u);
    // The callback gets the number of the delivery along with its data; the message is a part of
    // the text expected in the first failure.
    struct Case {
        const char* name;
        bool corruptBuffer;
        std::function<void(IAcquisitionData&, int)> callback;
        const char* message;
    };
    const Case cases[] = {
        {"decoding failure", true, [](IAcquisitionData&, int) {}, "unsupported header UNKNOWN"},
        {"callback throws", false,
         [](IAcquisitionData&, int call) {
             // Deliveries are numbered from 0, so the first one succeeds and the second one
             // throws, with the pipeline already running.
             if (call == 1) throw std::runtime_error("user callback gave up");
         },
         "user callback gave up"},
        {"empty callback", false, nullptr, "bad_function_call"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> calls{0};
        vexo_pipeline::DataCallback callback;
        // Without a callback in the case, the handler gets an empty function and fails when it
        // calls it. The post-increment hands out 0 first. The counter is captured by reference, so
        // the handler must be released before this round of the loop ends.
        if (c.callback) callback = [&, f = c.callback](IAcquisitionData& d) { f(d, calls++); };
        auto handler = std::make_shared<vexo_pipeline::Tpx3SortedDdToaTotHandler>(callback, int(kFull));
        FinishWithin(kHangLimit, "feeding a failing run", [&] {
            auto buffers = good.MakeBuffers();
            for (std::size_t i = 0; i < buffers.size(); ++i) {
                if (c.corruptBuffer && i == 2) {
                    auto bytes = good.BufferBytes(i);
                    const auto bad = tpx3::Stream({tpx3::UnsupportedPacket(7)});
                    // Byte 600 is the start of packet 100, as packets take 6 bytes. The bad packet
                    // replaces a whole one and the packets after it stay aligned, so it is the
                    // packet type that fails.
                    std::copy(bad.begin(), bad.end(), bytes.begin() + 600);
                    handler->OnData(MakeBuffer(bytes), int(bytes.size()));
                    continue;
                }
                // Also runs after the failure: the handler must go on taking buffers, neither
                // throwing nor blocking, until the shutter is through.
                handler->OnData(std::move(buffers[i]), int(good.bufferSizes[i]));
            }
        });
        // Read before the release, which destroys the handler. The last buffer has been fed by
        // now, so the failure must already be on record.
        const auto failures = handler->GetFailures();
        // More than one failure may be counted; what matters is that the first message names the
        // real cause.
        EXPECT_GE(failures.count, 1u);
        EXPECT_NE(failures.firstMessage.find(c.message), std::string::npos) << failures.firstMessage;
        FinishWithin(kHangLimit, "releasing a failed handler", [&] { handler.reset(); });
    }
}

// A callback that blocks holds up the pipeline: the consumer thread waits instead of
// queuing without bound, and goes on once the callback returns.
TEST_P(AsyncHandlers, ASlowCallbackIsBackPressureNotMemory) {
    const auto shutter = GenerateShutter(Options(6, 0x100'0000, 2'000'000));
    // At about 4000 hits a buffer, a million hits make some 250 buffers. The shutter must be
    // clearly longer than the limits checked below, or they would hold even for a handler that
    // queues everything.
    ASSERT_GT(shutter.bufferSizes.size(), 200u);
    // The gate holds each callback until the promise is set; from then on they all pass without
    // waiting.
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    auto handler = std::make_shared<vexo_pipeline::Tpx3SortedDdToaTotHandler>(
        [gate](IAcquisitionData&) { gate.wait(); }, int(kFull));
    std::atomic<std::size_t> fed{0};
    // OnData is expected to block once the pipeline is full, so feeding needs a thread of its own
    // while the test thread looks on and later opens the gate.
    std::thread feeder([&] {
        for (std::size_t i = 0; i < shutter.bufferSizes.size(); ++i) {
            // Each buffer is made just before it is handed over. Making them all in advance would
            // count them as live and hide how many the handler itself holds.
            handler->OnData(MakeBuffer(shutter.BufferBytes(i)), int(shutter.bufferSizes[i]));
            ++fed;
        }
    });
    // Gives the feeder time to run into the stalled callback. A slow machine feeds fewer buffers
    // in this time, which cannot break the upper limits below.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Expectations, not assertions: returning early would leave the gate shut and destroy a thread
    // that is still joinable, which ends the whole process.
    EXPECT_LT(fed.load(), 150u) << "the consumer did not wait for the stalled callback";
    EXPECT_LT(GetBufferCounts().Live(), 100u) << "received buffers piled up";
    // Has to come before the join, since the feeder waits in OnData until the callback returns.
    open.set_value();
    FinishWithin(kHangLimit, "the feeder after the callback resumes", [&] { feeder.join(); });
    EXPECT_EQ(fed.load(), shutter.bufferSizes.size());
    FinishWithin(kHangLimit, "releasing", [&] { handler.reset(); });
}

// ---- binned modes ------------------------------------------------------------------------

// Per-bin hit counts and ToT sums of one generated line, from its true hit times.
void ExpectedBins(const GeneratedShutter& line, const ScanParameters& scan, std::vector<std::uint64_t>& counts,
                  std::vector<std::uint64_t>& itots) {
    std::vector<std::uint64_t> c(scan.binsPerLine), t(scan.binsPerLine);
    for (const auto& h : line.hits) {
        // Also keeps the unsigned difference below from wrapping round to a huge value.
        if (h.toa < line.shutterStart) continue;
        // Counted from the line's own start, in the unit of the record times. With bins 14,400
        // wide, a hit 30,000 after the start falls into bin 2.
        const auto bin = (h.toa - line.shutterStart) / scan.binWidth;
        // Hits beyond the last bin are dropped, not added to it.
        if (bin >= scan.binsPerLine) continue;
        ++c[bin];
        t[bin] += h.tot;
    }
    // Appends, so that calls for several lines give their bins one line after another: two lines
    // of 40 bins make 80 entries.
    counts.insert(counts.end(), c.begin(), c.end());
    itots.insert(itots.end(), t.begin(), t.end());
}

// Gathers the bins of all deliveries of one mode in the order they came. The joined lists must
// equal those of ExpectedBins, so each bin has to be delivered exactly once, whichever delivery it
// is in.
struct BinnedCollector {
    std::mutex mutex;  // guards everything below
    int deliveries = 0;
    std::vector<std::uint64_t> counts, itots;
    std::size_t lastBins = SIZE_MAX;
    // Only ever combined with &=, so a single wrong descriptor in any delivery keeps it false to
    // the end.
    bool descriptorsConsistent = true;
    std::size_t records = 0;
};

// Runs the same three lines through each binned mode and compares the bins with sums worked out
// from the generated hits.
TEST_P(AsyncHandlers, BinnedModesBinTwoLinesAndStop) {
    // 16 * 900 sixteenths are 900 ticks; 40 such bins span 36,000 ticks, exactly the length of a
    // generated line.
    const ScanParameters scan{16 * 900, 40, 2};
    std::vector<GeneratedShutter> lines;
    // Lines start 50,000 ticks apart and last 36,000, so their shutters do not overlap.
    for (std::uint64_t i = 0; i < 3; ++i)
        lines.push_back(GenerateShutter(Options(20 + i, 0x200'0000 + i * 50'000, 36'000)));
    std::vector<std::uint64_t> expectedCounts, expectedItots;
    ExpectedBins(lines[0], scan, expectedCounts, expectedItots);
    ExpectedBins(lines[1], scan, expectedCounts, expectedItots);
    // The third line is left out here as in the expected bins, because the scan has only two
    // lines.
    const std::size_t buffersOfTwoLines = lines[0].bufferSizes.size() + lines[1].bufferSizes.size();

    for (const char* mode : {"count sums", "itot sums", "packets"}) {
        SCOPED_TRACE(mode);
        BinnedCollector got;
        // As a string, so that the comparisons below are of text and not of pointers.
        const std::string m = mode;
        vexo_pipeline::DataCallback callback = [&](IAcquisitionData& d) {
            // Held for the whole callback, because the descriptor check also reads counts gathered
            // just before.
            std::lock_guard lock(got.mutex);
            ++got.deliveries;
            std::size_t bins = 0;
            // Each sums mode offers only its own view and the packets mode offers both, so a view
            // is asked for only where it exists.
            if (m != "itot sums") {
                auto& ctrs = d.GetTpx3AcqBinnedCtrsImpl();
                got.counts.insert(got.counts.end(), ctrs.GetTpx3BinnedCtrs(),
                                  ctrs.GetTpx3BinnedCtrs() + ctrs.GetTpx3BinnedCtrsCount());
                bins = ctrs.GetTpx3BinnedCtrsCount();
            }
            if (m != "count sums") {
                auto& itots = d.GetTpx3AcqBinnedItotsImpl();
                got.itots.insert(got.itots.end(), itots.GetTpx3BinnedItots(),
                                 itots.GetTpx3BinnedItots() + itots.GetTpx3BinnedItotsCount());
                bins = itots.GetTpx3BinnedItotsCount();
            }
            if (m == "packets") {
                auto& md = d.GetBinningMdImpl();
                auto* desc = static_cast<const binning_metadata_struct*>(md.GetBinDescriptors());
                const auto n = d.GetTpx3AcqPktDataImpl().GetTpx3PacketCount();
                auto* rec = static_cast<const binned_dd_toa_tot_struct*>(d.GetTpx3AcqPktDataImpl().GetTpx3Packets());
                std::uint32_t offset = 0;
                for (std::size_t b = 0; b < md.GetBinDescriptorCount(); ++b) {
                    // Offsets count from this output's first record; a bin's records sum to
                    // its hit count.
                    got.descriptorsConsistent &= desc[b].offset == offset;
                    std::uint64_t hits = 0;
                    // One record can stand for several hits, so the record counts are added up
                    // rather than the records counted.
                    for (std::uint32_t r = 0; r < desc[b].packet_count; ++r) hits += rec[offset + r].count;
                    // This delivery's counts were appended above, so they are the last ones in the
                    // list: with 50 gathered, 10 of them new, bin 3 is at index 43.
                    got.descriptorsConsistent &= hits == got.counts[got.counts.size() - bins + b];
                    offset += desc[b].packet_count;
                }
                // The descriptors together must account for every record, with none left over
                // behind the last bin.
                got.descriptorsConsistent &= offset == n;
                got.records += n;
            } else {
                EXPECT_THROW(d.GetBinningMdImpl(), vexo_sdkcpp::exception::UnsupportedInterface);
            }
            EXPECT_THROW(d.GetRawContent(), std::runtime_error);
            got.lastBins = bins;
        };
        std::shared_ptr<ITpx3DataHandler> handler;
        if (m == "count sums")
            handler = std::make_shared<vexo_pipeline::Tpx3BinnedCountSumsHandler>(callback, scan, int(kFull));
        else if (m == "itot sums")
            handler = std::make_shared<vexo_pipeline::Tpx3BinnedItotSumsHandler>(callback, scan, int(kFull));
        else
            handler = std::make_shared<vexo_pipeline::Tpx3BinnedPacketsHandler>(callback, scan, int(kFull));

        // Three lines arrive; the third is beyond the scan and never reaches the pipeline.
        FinishWithin(kHangLimit, "feeding three lines", [&] {
            // The handler has to take and release the buffers of the third line as well, although
            // they add no delivery and no bin.
            for (const auto& line : lines) Feed(*handler, line);
        });
        {
            std::lock_guard lock(got.mutex);
            EXPECT_EQ(got.deliveries, int(buffersOfTwoLines) + 1) << "one per admitted buffer and the stop";
            // In the other sums mode this list stays empty, so comparing it would fail.
            if (m != "itot sums") {
                EXPECT_EQ(got.counts, expectedCounts);
            }
            if (m != "count sums") {
                EXPECT_EQ(got.itots, expectedItots);
            }
            EXPECT_TRUE(got.descriptorsConsistent);
        }
        // Capturing starts once the scan is done, so the log shows only what the release itself
        // writes.
        LogCapture log(vexo::log::kVerbosityInfo);
        FinishWithin(kHangLimit, "releasing a finished scan", [&] { handler.reset(); });
        EXPECT_FALSE(log.Has("Binning SUCCESSFUL, processed 2 out of 2 lines."))
            << "a complete scan has nothing left to stop";
    }
}

// A line whose only buffer is empty (the device sent a zero-length transfer) has no shutter
// start to find: its bins come out empty and the scan goes on, also over two such lines in a
// row, whose (missing) shutter starts look alike.
TEST_P(AsyncHandlers, AnEmptyLineHasEmptyBinsAndTheScanGoesOn) {
    // Each line is one buffer shorter than kFull, so it is the first and the last buffer of its
    // shutter at once; this goes for the empty ones too.
    const std::vector<std::vector<std::byte>> lines{
        tpx3::Stream({tpx3::TimePacket(0x1000), tpx3::DdPacket(1, 3, 0x1001, 0)}),
        {},
        {},
        tpx3::Stream({tpx3::TimePacket(0x3000), tpx3::DdPacket(2, 5, 0x3005, 0)}),
    };
    // Bins of 4 ticks, two to a line.
    const ScanParameters scan{16 * 4, 2, std::uint32_t(lines.size())};
    std::mutex mutex;  // guards counts
    std::vector<std::uint64_t> counts;
    auto handler = std::make_shared<vexo_pipeline::Tpx3BinnedCountSumsHandler>(
        [&](IAcquisitionData& d) {
            auto& ctrs = d.GetTpx3AcqBinnedCtrsImpl();
            std::lock_guard lock(mutex);
            counts.insert(counts.end(), ctrs.GetTpx3BinnedCtrs(), ctrs.GetTpx3BinnedCtrs() + ctrs.GetTpx3BinnedCtrsCount());
        },
        scan, int(kFull));
    FinishWithin(kHangLimit, "feeding a scan with empty lines", [&] {
        for (const auto& line : lines) handler->OnData(MakeBuffer(line), int(line.size()));
    });
    // A search for a shutter start in an empty line would be counted here as a failure.
    EXPECT_EQ(handler->GetFailures().count, 0u) << handler->GetFailures().firstMessage;
    {
        std::lock_guard lock(mutex);
        // Two bins per line, four lines. The first hit comes 1 tick after its start, in bin 0; the
        // last one comes 5 ticks after, and 5 / 4 puts it in bin 1. The four zeros in the middle
        // are the two empty lines.
        EXPECT_EQ(counts, (std::vector<std::uint64_t>{1, 0, 0, 0, 0, 0, 0, 1}));
    }
    FinishWithin(kHangLimit, "releasing", [&] { handler.reset(); });
}

// A scan without lines is valid, unlike one without bins. Its buffers are released unused, and the
// only delivery is the one the release brings about.
TEST_P(AsyncHandlers, BinnedScanOfZeroLinesAdmitsNothing) {
    std::atomic<int> calls{0};
    std::atomic<std::size_t> bins{0};
    // Declared outside the inner scope, so that it still captures when the handler is released.
    LogCapture log(vexo::log::kVerbosityInfo);
    {
        auto handler = std::make_shared<vexo_pipeline::Tpx3BinnedCountSumsHandler>(
            [&](IAcquisitionData& d) {
                ++calls;
                bins += d.GetTpx3AcqBinnedCtrsImpl().GetTpx3BinnedCtrsCount();
            },
            ScanParameters{100, 4, 0}, int(kFull));
        FinishWithin(kHangLimit, "feeding", [&] { Feed(*handler, GenerateShutter(Options(8, 0x100'0000, 10'000))); });
        // Has to be checked before the release, which adds the stop's delivery.
        EXPECT_EQ(calls.load(), 0);
        FinishWithin(kHangLimit, "releasing", [&] { handler.reset(); });
    }
    EXPECT_EQ(calls.load(), 1) << "only the stop output";
    EXPECT_EQ(bins.load(), 0u);
    EXPECT_TRUE(log.Has("Binning SUCCESSFUL, processed 0 out of 0 lines."));
}

// The scan is still waiting for its second line when the handler goes. The release must then stop
// it without hanging and log how far it got.
TEST_P(AsyncHandlers, BinnedScanEndingEarlyReportsFailedLines) {
    LogCapture log(vexo::log::kVerbosityInfo);
    // Bins of 100 ticks, ten to a line, cover only the first 1000 of the line's 10,000 ticks; the
    // line counts as processed all the same.
    auto handler = std::make_shared<vexo_pipeline::Tpx3BinnedItotSumsHandler>(
        [](IAcquisitionData&) {}, ScanParameters{1600, 10, 2}, int(kFull));
    FinishWithin(kHangLimit, "feeding one of two lines", [&] { Feed(*handler, GenerateShutter(Options(9, 0x100'0000, 10'000))); });
    FinishWithin(kHangLimit, "releasing", [&] { handler.reset(); });
    EXPECT_TRUE(log.Has("Binning FAILED, processed 1 out of 2 lines."));
}

TEST_P(AsyncHandlers, BinnedScanWithACorruptBufferFailsAndReports) {
    LogCapture log(vexo::log::kVerbosityInfo);
    const auto line = GenerateShutter(Options(10, 0x100'0000, 30'000));
    // Buffer 1 gets the bad packet, so it must exist and must not be the line's last.
    ASSERT_GT(line.bufferSizes.size(), 3u);
    auto handler = std::make_shared<vexo_pipeline::Tpx3BinnedPacketsHandler>(
        [](IAcquisitionData&) {}, ScanParameters{1600, 10, 2}, int(kFull));
    FinishWithin(kHangLimit, "feeding a line with a corrupt buffer", [&] {
        for (std::size_t i = 0; i < line.bufferSizes.size(); ++i) {
            auto bytes = line.BufferBytes(i);
            if (i == 1) {
                // A configuration packet is well formed but has no place among data-driven
                // packets. Byte 60 is the start of packet 10, so the packets after it stay
                // aligned.
                const auto bad = tpx3::Stream({tpx3::PixelConfigPacket(3, 1)});
                std::copy(bad.begin(), bad.end(), bytes.begin() + 60);
            }
            handler->OnData(MakeBuffer(bytes), int(bytes.size()));
        }
        Feed(*handler, line);  // the second line arrives after the failure
    });
    // Fetched before the release, as the handler takes its record of failures with it.
    const auto failures = handler->GetFailures();
    EXPECT_GE(failures.count, 1u);
    EXPECT_NE(failures.firstMessage.find("unsupported header CFG"), std::string::npos) << failures.firstMessage;
    FinishWithin(kHangLimit, "releasing", [&] { handler.reset(); });
    // How many lines were queued before the failure was noticed depends on timing.
    EXPECT_TRUE(log.Has("Binning FAILED, processed 0 out of 2 lines.") ||
                log.Has("Binning FAILED, processed 1 out of 2 lines.") ||
                log.Has("Binning FAILED, processed 2 out of 2 lines."));
}

TEST_P(AsyncHandlers, BinnedScanWithoutBinsIsRefused) {
    // Once the bin width is 0 and once the number of bins, each with an otherwise valid scan of
    // one line, so only the zero can be the reason for the refusal. A time cannot be divided by a
    // width of 0.
    for (auto scan : {ScanParameters{0, 10, 1}, ScanParameters{10, 0, 1}}) {
        using F = vexo_pipeline::Tpx3DataFactory;
        // The factory itself must throw, so the caller learns of the bad scan before any data
        // arrives.
        EXPECT_THROW(F::CreateTpx3BinnedPacketsHandler([](IAcquisitionData&) {}, scan), std::invalid_argument);
        EXPECT_THROW(F::CreateTpx3BinnedCountSumsHandler([](IAcquisitionData&) {}, scan), std::invalid_argument);
        EXPECT_THROW(F::CreateTpx3BinnedItotSumsHandler([](IAcquisitionData&) {}, scan), std::invalid_argument);
    }
}

// Runs every test with one thread and with four: with one the packets are written by the serial
// filter, with more by the parallel ones, and the results must be the same.
INSTANTIATE_TEST_SUITE_P(Parallelism, AsyncHandlers, ::testing::Values(1, 4));

}  // namespace

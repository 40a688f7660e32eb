// The chunk sort and the parallel filling of bins give exactly what the plain paths give:
// a stable sort by toa, and the bin writer walking one packet at a time on one thread.
// Generated inputs with ties, late packets, bursts, empty and last blocks, wide addresses,
// and many ranges; then whole handlers at one thread against many.
#include <algorithm>
#include <cstdint>
#include <list>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <oneapi/tbb/global_control.h>

#include <gtest/gtest.h>

#include "Tpx3Pipeline/RawPacketConverter/simd_decode.hpp"
#include "Tpx3Pipeline/bin/bin_writers.hpp"
#include "Tpx3Pipeline/sort/toa_sorter.hpp"
#include "packet_blocks.hpp"
#include "packet_encoders.hpp"
#include "stream_generator.hpp"
#include "test_buffers.hpp"
#include "test_kit/time_limit.hpp"
#include "tpx3_binned_packets_handler.hpp"
#include "tpx3_sorted_dd_toa_tot_handler.hpp"
#include "vexo/acquisition_metadata.h"
#include "vexo/acquisition_tpx3.h"
#include "vexo_sdkcpp/acquisition.hpp"

namespace {

using namespace vexo_test;
using namespace Tpx3Pipeline::Binning;

constexpr std::uint64_t kBase = std::uint64_t{1} << 36;

// Detector-like blocks: hits at `perTick` a tick, each up to `lateTicks` late, with `ties`
// of them sharing the time of the hit before.
std::vector<Packet> DetectorBlock(std::mt19937_64& rng, std::size_t n, double perTick, std::uint64_t lateTicks,
                                  unsigned tiesPercent) {
    std::vector<Packet> p(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t sent = kBase + std::uint64_t(double(i) * 16 / perTick);
        std::uint64_t toa = sent - (lateTicks ? rng() % (lateTicks * 16) : 0);
        if (i > 0 && rng() % 100 < tiesPercent) toa = p[i - 1].toa;
        p[i] = Packet{std::uint32_t(i), std::uint32_t(rng() % 1024), toa};
    }
    return p;
}

void ExpectStableSortOf(const std::vector<Packet>& input, const std::vector<Packet>& got, const std::string& name) {
    auto expected = input;
    std::stable_sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.toa < b.toa; });
    ASSERT_EQ(got.size(), expected.size()) << name;
    for (std::size_t i = 0; i < got.size(); ++i) {
        // The address numbers the input, so equal toas must keep their order too.
        ASSERT_EQ(got[i].toa, expected[i].toa) << name << " at " << i;
        ASSERT_EQ(got[i].address, expected[i].address) << name << " at " << i;
        ASSERT_EQ(got[i].tot, expected[i].tot) << name << " at " << i;
    }
}

TEST(ChunkSort, DetectorShapedBlocksSortStablyOnAnyThread) {
    struct Case {
        const char* name;
        std::size_t n;
        double perTick;
        std::uint64_t lateTicks;
        unsigned ties;
    };
    const Case cases[] = {
        {"link rate, 64 ticks late", 200'000, 2.0, 64, 0},
        {"link rate with ties", 200'000, 2.0, 64, 30},
        {"mostly ties", 70'000, 2.0, 16, 90},
        {"sparse, far late", 70'000, 0.01, 30'000, 5},
        {"dense burst, many per bucket", 70'000, 500.0, 4, 10},
        {"in order", 40'000, 1.0, 0, 0},
        {"one chunk exactly", 16384, 2.0, 64, 10},
        {"one chunk and one", 16385, 2.0, 64, 10},
        {"chunk boundaries", 4097, 2.0, 64, 10},
        // Overlaps of thousands of packets: the chunks grow with what is carried.
        {"far late, growing chunks", 200'000, 2.0, 3'000, 5},
        // More overlap than a round carries: written in arrival order, sorted whole.
        {"beyond what is carried", 150'000, 2.0, 12'000, 5},
        // Larger than the caches: written past them.
        {"larger than the caches", 300'000, 2.0, 64, 10},
    };
    std::vector<std::vector<Packet>> inputs;
    for (std::size_t c = 0; c < std::size(cases); ++c) {
        std::mt19937_64 rng(100 + c);
        inputs.push_back(DetectorBlock(rng, cases[c].n, cases[c].perTick, cases[c].lateTicks, cases[c].ties));
    }
    // Every case at once on threads of its own, each with its own scratch.
    std::vector<std::vector<Packet>> got = inputs;
    {
        std::vector<std::jthread> threads;
        for (auto& block : got) threads.emplace_back([&block] { Tpx3Pipeline::SortPacketsByToa(block); });
    }
    for (std::size_t c = 0; c < std::size(cases); ++c) ExpectStableSortOf(inputs[c], got[c], cases[c].name);
}

TEST(ChunkSort, BucketsFilledByAFewDistantTimesStillSort) {
    // One chunk whose span is dominated by a few far times: almost every packet falls into
    // one bucket, and a time near the end of the 64-bit range is too far for the keys.
    std::mt19937_64 rng(5);
    std::vector<Packet> crowded(20000), farOut(20000);
    for (std::size_t i = 0; i < crowded.size(); ++i) {
        crowded[i] = Packet{std::uint32_t(i), 1, i % 500 == 0 ? kBase + (rng() >> 30) : kBase + rng() % 200};
        farOut[i] = Packet{std::uint32_t(i), 1, i == 777 ? ~std::uint64_t{0} - 3 : kBase + 16 * i + rng() % 900};
    }
    for (auto* input : {&crowded, &farOut}) {
        auto got = *input;
        Tpx3Pipeline::SortPacketsByToa(got);
        ExpectStableSortOf(*input, got, input == &crowded ? "crowded bucket" : "far time");
    }
}

// The one-pass sorted decode leaves a chunk that comes in order, and follows what is held,
// as it is: a stream in order but for one pair, inside a chunk or exactly where two chunks
// meet, must not be taken as in order. With the vector and the scalar decoder.
TEST(ChunkSort, DecodedStreamOutOfOrderOnlyWhereTwoChunksMeet) {
    namespace dd = Tpx3Pipeline::RawPacketConverter::DdToaTot;
    namespace simd = Tpx3Pipeline::RawPacketConverter::simd;
    struct Restore {
        ~Restore() { simd::Choose(simd::Choice::Best); }
    } restore;
    constexpr std::size_t kHits = 9000;
    for (const auto choice : {simd::Choice::Best, simd::Choice::Scalar}) {
        simd::Choose(choice);
        // The first record follows a time packet, so record r is the stream's packet r + 1.
        for (const std::size_t at : {1, 2048, 4094, 4095, 4096, 8190, 8191, 8192}) {
            const std::string name = std::string(choice == simd::Choice::Best ? "best" : "scalar") +
                                     ", swapped before record " + std::to_string(at);
            std::vector<std::uint32_t> coarse(kHits);
            for (std::size_t i = 0; i < kHits; ++i) coarse[i] = std::uint32_t(0x200 + i);
            std::swap(coarse[at - 1], coarse[at]);
            std::vector<std::uint64_t> packets{tpx3::TimePacket(0x100)};
            for (std::size_t i = 0; i < kHits; ++i) packets.push_back(tpx3::DdPacket(std::uint32_t(i), 1, coarse[i], 0));
            const auto bytes = tpx3::Stream(packets);
            dd::Logic<dd::PacketPolicy> plain, sorted;
            const auto view = plain.ProcessTpx3Packets(bytes.data(), bytes.data() + bytes.size());
            const std::vector<Packet> input(view.begin(), view.end());
            const auto got = Tpx3Pipeline::ProcessSortedTpx3Packets(sorted, bytes.data(), bytes.data() + bytes.size());
            ExpectStableSortOf(input, std::vector<Packet>(got.begin(), got.end()), name);
        }
    }
}

// What the outputs of a packets writer show, bin by bin.
struct BinOut {
    std::uint64_t count, itot;
    std::vector<binned_dd_toa_tot_struct> records;
    std::size_t output;  // which output closed it
    bool operator==(const BinOut& o) const {
        if (count != o.count || itot != o.itot || output != o.output || records.size() != o.records.size())
            return false;
        for (std::size_t i = 0; i < records.size(); ++i)
            if (records[i].address != o.records[i].address || records[i].count != o.records[i].count ||
                records[i].itot != o.records[i].itot)
                return false;
        return true;
    }
};

void Collect(const BinnedData& data, std::size_t output, std::vector<BinOut>& bins) {
    ASSERT_EQ(data.binDescriptors.size(), data.hitCounts.size());
    ASSERT_EQ(data.itotSums.size(), data.hitCounts.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < data.hitCounts.size(); ++i) {
        const auto& d = data.binDescriptors[i];
        // Bins follow one another in the records, each offset from the output's first.
        ASSERT_EQ(d.offset, next) << "output " << output << " bin " << i;
        next += d.packet_count;
        ASSERT_LE(next, data.records.size());
        bins.push_back(BinOut{data.hitCounts[i], data.itotSums[i],
                              {data.records.begin() + d.offset, data.records.begin() + next}, output});
    }
    ASSERT_EQ(next, data.records.size()) << "no records beyond the last bin";
}

// A scan as the sorter releases it, in batches of blocks: lines of several blocks, a new
// shutter start or a last block between them, empty blocks and empty lines, packets before
// the line, out of order within a block (older than the current bin) unless `sortBlocks`
// (then each block is in toa order, those packets among the others), equal times, pixels
// returning, and a few addresses wider than 16 bits. Blocks hold `scale` times 500 to 4500
// packets over the same times.
std::vector<std::list<PacketView>> ScanBatches(std::uint64_t seed, std::uint64_t width, std::uint32_t binsPerLine,
                                               bool sortBlocks = false, std::size_t scale = 1) {
    std::mt19937_64 rng(seed);
    std::vector<std::list<PacketView>> batches;
    std::uint64_t start = 5000;
    for (int line = 0; line < 6; ++line) {
        const std::uint64_t lineLength = width * binsPerLine;
        const int blocks = 1 + int(rng() % 5);
        const bool emptyLine = line == 3;
        std::uint64_t t = start - (line % 2 ? 300 : 0);  // a few hits before the shutter start
        for (int b = 0; b < blocks; ++b) {
            const bool last = b + 1 == blocks && line % 3 != 1;  // some lines end by a new start
            std::vector<Packet> packets;
            const std::size_t n = emptyLine || rng() % 7 == 0 ? 0 : scale * (500 + rng() % 4000);
            for (std::size_t i = 0; i < n; ++i) {
                t += rng() % 4 == 0 ? 0 : rng() % (2 * lineLength / (std::uint64_t(blocks) * 3000 * scale) + 2);
                std::uint64_t toa = t;
                if (rng() % 50 == 0 && toa > width) toa -= rng() % (2 * width);  // late beyond the window
                const std::uint32_t address = rng() % 200 == 0 ? 0x10000u + std::uint32_t(rng() % 4)
                                                               : std::uint32_t(rng() % 700) * 97 % 65536;
                packets.push_back(Packet{address, std::uint32_t(rng() % 1000), toa});
            }
            if (sortBlocks)
                std::stable_sort(packets.begin(), packets.end(),
                                 [](const Packet& a, const Packet& b) { return a.toa < b.toa; });
            std::list<PacketView> batch;
            batch.push_back(MakeBlock(packets, start, last));
            // Sometimes two blocks are released together.
            if (!batches.empty() && rng() % 3 == 0 && batches.back().size() < 3)
                batches.back().push_back(std::move(batch.front()));
            else
                batches.push_back(std::move(batch));
        }
        start += lineLength + 1000 + rng() % 5000;
    }
    return batches;
}

// The plain path: each batch walked and filled on this thread.
std::vector<BinOut> ProduceAll(const std::vector<std::list<PacketView>>& batches, const ScanParameters& scan) {
    BinWriterPackets writer(scan);
    std::vector<BinOut> bins;
    for (std::size_t i = 0; i < batches.size(); ++i) {
        auto data = writer.ProduceBins(batches[i]);
        Collect(data, i, bins);
        writer.Recycle(std::move(data));
    }
    return bins;
}

// Runs `work(b)` for every batch on `threads` threads, later batches first, so that no batch
// can lean on an earlier one having been done.
template <typename Work>
void OnThreads(std::size_t batches, std::size_t threads, Work work) {
    std::vector<std::jthread> workers;
    for (std::size_t t = 0; t < threads; ++t)
        workers.emplace_back([=] {
            for (std::size_t b = batches; b-- > 0;)
                if (b % threads == t) work(b);
        });
}

// The pipeline's path: every batch walked in order, the bins and edge parts of all batches
// filled at once on `threads` threads, the open bin handed over in order, then every output
// put together at once. Before that, the parts of every batch are filled and dropped, as a
// cancelled pipeline drops them: the tables they lent must come back to the pool empty.
std::vector<BinOut> PlanFillJoin(const std::vector<std::list<PacketView>>& batches, const ScanParameters& scan,
                                 std::size_t threads, bool sortedBlocks) {
    {
        BinWriterPackets dropped(scan);
        std::vector<BinWriterPackets::Plan> plans;
        for (const auto& batch : batches) plans.push_back(dropped.PlanBins(batch, sortedBlocks));
        std::vector<BinWriterPackets::Filled> filled(batches.size());
        OnThreads(batches.size(), threads, [&](std::size_t b) { BinWriterPackets::FillParts(plans[b], filled[b]); });
    }
    BinWriterPackets writer(scan);
    std::vector<BinWriterPackets::Plan> plans;
    std::vector<BinWriterPackets::Filled> filled(batches.size());
    for (const auto& batch : batches) plans.push_back(writer.PlanBins(batch, sortedBlocks));
    OnThreads(batches.size(), threads, [&](std::size_t b) { BinWriterPackets::FillParts(plans[b], filled[b]); });
    for (std::size_t i = 0; i < batches.size(); ++i) writer.HandOver(plans[i], filled[i]);
    std::vector<BinnedData> outputs(batches.size());
    OnThreads(batches.size(), threads, [&](std::size_t b) { outputs[b] = writer.Assemble(plans[b], std::move(filled[b])); });
    std::vector<BinOut> bins;
    for (std::size_t i = 0; i < batches.size(); ++i) {
        Collect(outputs[i], i, bins);
        writer.Recycle(std::move(outputs[i]));
    }
    return bins;
}

TEST(ParallelBinWriter, FillingAndAssemblingOnManyThreadsGivesThePlainOutput) {
    struct Case {
        ScanParameters scan;
        std::size_t scale;  // of the packets per block
    };
    // Bins of a few packets to bins over several batches; and batches so large that their
    // interior bins take more records than any bin can, so that the bin a batch closes is
    // written in front of them rather than they moved behind it.
    const Case cases[] = {{{1000, 40, 6}, 1}, {{37, 300, 6}, 1}, {{50'000, 3, 6}, 1}, {{1, 1000, 6}, 1}, {{1000, 40, 6}, 40}};
    // Sorted blocks as the sorter releases them, whose walk searches for each run's end
    // instead of reading every packet, and blocks with packets out of order, read one by one.
    for (const bool sorted : {false, true}) {
        for (std::uint64_t seed : {1u, 2u, 3u}) {
            for (const auto& [scan, scale] : cases) {
                const auto batches = ScanBatches(seed, scan.binWidth, scan.binsPerLine, sorted, scale);
                const auto expected = ProduceAll(batches, scan);
                ASSERT_FALSE(expected.empty());
                std::size_t withRecords = 0;
                for (const auto& b : expected) withRecords += b.records.empty() ? 0 : 1;
                ASSERT_GT(withRecords, 0u) << "the scan hits some bins";
                for (std::size_t threads : {1u, 3u, 8u}) {
                    const auto got = PlanFillJoin(batches, scan, threads, sorted);
                    const auto where = ::testing::Message() << "sorted " << sorted << " seed " << seed << " width "
                                                            << scan.binWidth << " scale " << scale << " threads "
                                                            << threads;
                    ASSERT_EQ(got.size(), expected.size()) << where;
                    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(got[i] == expected[i]) << where << " bin " << i;
                }
            }
        }
    }
}

// The sums writers over blocks in toa order, as the sorter releases them: told so, they search
// for each bin's run of packets instead of reading it packet by packet, with the same sums.
TEST(ParallelBinWriter, SumsOverSortedBlocksAreTheSameWhenRunsAreSearchedFor) {
    const ScanParameters scans[] = {{1000, 40, 6}, {37, 300, 6}, {50'000, 3, 6}, {1, 1000, 6}};
    const auto sums = [](auto writer, const std::vector<std::list<PacketView>>& batches, bool sorted) {
        std::vector<std::vector<std::uint64_t>> out;
        for (const auto& batch : batches) out.push_back(writer.ProduceBins(batch, sorted));
        return out;
    };
    for (std::uint64_t seed : {1u, 2u, 3u}) {
        for (const auto& scan : scans) {
            const auto batches = ScanBatches(seed, scan.binWidth, scan.binsPerLine, true);
            const auto counts = sums(BinWriterCountSums(scan), batches, false);
            const auto itots = sums(BinWriterItotSums(scan), batches, false);
            std::uint64_t hits = 0;
            for (const auto& c : counts) hits = std::accumulate(c.begin(), c.end(), hits);
            ASSERT_GT(hits, 0u) << "the scan hits some bins";
            EXPECT_EQ(sums(BinWriterCountSums(scan), batches, true), counts) << "seed " << seed << " width " << scan.binWidth;
            EXPECT_EQ(sums(BinWriterItotSums(scan), batches, true), itots) << "seed " << seed << " width " << scan.binWidth;
        }
    }
}

// Whole handlers: the same generated scan at one oneTBB thread and at many gives the same
// deliveries, in the same order. With one thread the binned-packets pipeline bins each batch
// as it walks it; with more, it fills the bins of several batches at once and hands the open
// bin from one batch to the next.
constexpr std::size_t kFull = 6 * 20000;

StreamOptions Options(std::uint64_t seed) {
    StreamOptions o;
    o.seed = seed;
    o.hitsPerTick = 2.0;
    o.maxDisorderTicks = 64;
    o.shutterStartTicks = 0x1000'0000;
    o.shutterLengthTicks = 300'000;
    o.tdcPerTick = 0.0005;
    o.fullBufferBytes = kFull;
    return o;
}

template <typename Handler, typename Make, typename Read>
auto Deliveries(std::size_t threads, const std::vector<GeneratedShutter>& lines, Make make, Read read) {
    oneapi::tbb::global_control limit(oneapi::tbb::global_control::max_allowed_parallelism, threads);
    std::mutex mutex;  // guards out
    std::vector<decltype(read(std::declval<vexo_sdkcpp::IAcquisitionData&>()))> out;
    std::shared_ptr<Handler> handler = make([&](vexo_sdkcpp::IAcquisitionData& data) {
        auto d = read(data);
        std::lock_guard lock(mutex);
        out.push_back(std::move(d));
    });
    FinishWithin(kHangLimit, "feeding the handler", [&] {
        for (const auto& line : lines) {
            auto buffers = line.MakeBuffers();
            for (std::size_t i = 0; i < buffers.size(); ++i) handler->OnData(std::move(buffers[i]), int(line.bufferSizes[i]));
        }
    });
    FinishWithin(kHangLimit, "releasing the handler", [&] { handler.reset(); });
    std::lock_guard lock(mutex);
    return out;
}

struct Records {
    std::vector<std::uint32_t> words;  // every field of every record, in order
    bool operator==(const Records&) const = default;
};

TEST(ParallelHandlers, SortedAndBinnedPacketsAtManyThreadsMatchOneThread) {
    ResetBufferCounts();
    std::vector<GeneratedShutter> lines;
    for (std::uint64_t i = 0; i < 3; ++i) {
        auto o = Options(40 + i);
        o.shutterStartTicks += i * 1'000'000;
        lines.push_back(GenerateShutter(o));
    }
    ASSERT_GT(lines[0].bufferSizes.size(), 4u);

    auto readSorted = [](vexo_sdkcpp::IAcquisitionData& data) {
        auto& pkt = data.GetTpx3AcqPktDataImpl();
        const auto* p = static_cast<const toa_tot_struct*>(pkt.GetTpx3Packets());
        Records r;
        for (std::size_t i = 0; i < pkt.GetTpx3PacketCount(); ++i) {
            r.words.push_back(p[i].address);
            r.words.push_back(p[i].tot);
            r.words.push_back(std::uint32_t(p[i].toa));
            r.words.push_back(std::uint32_t(p[i].toa >> 32));
        }
        return r;
    };
    auto makeSorted = [](auto callback) {
        return std::make_shared<vexo_pipeline::Tpx3SortedDdToaTotHandler>(callback, int(kFull));
    };
    // The sorted mode stops after its first shutter.
    const std::vector<GeneratedShutter> first(lines.begin(), lines.begin() + 1);
    const auto sortedOne = Deliveries<vexo_pipeline::Tpx3SortedDdToaTotHandler>(1, first, makeSorted, readSorted);
    ASSERT_EQ(sortedOne.size(), first[0].bufferSizes.size() + 1);
    for (std::size_t threads : {2u, 8u})
        EXPECT_TRUE(Deliveries<vexo_pipeline::Tpx3SortedDdToaTotHandler>(threads, first, makeSorted, readSorted) ==
                    sortedOne)
            << threads << " threads";
    {
        // Full SuperSpeed buffers: there the memory, not the threads, bounds the blocks in
        // flight on a machine with many cores.
        constexpr std::size_t kSuperSpeedFull = 3'870'720;
        auto o = Options(45);
        o.fullBufferBytes = kSuperSpeedFull;
        o.shutterLengthTicks = 1'000'000;
        const std::vector<GeneratedShutter> large{GenerateShutter(o)};
        ASSERT_GE(large[0].bufferSizes.size(), 4u);
        auto makeLarge = [](auto callback) {
            return std::make_shared<vexo_pipeline::Tpx3SortedDdToaTotHandler>(callback, int(kSuperSpeedFull));
        };
        const auto largeOne = Deliveries<vexo_pipeline::Tpx3SortedDdToaTotHandler>(1, large, makeLarge, readSorted);
        ASSERT_EQ(largeOne.size(), large[0].bufferSizes.size() + 1);
        EXPECT_TRUE(Deliveries<vexo_pipeline::Tpx3SortedDdToaTotHandler>(8, large, makeLarge, readSorted) == largeOne)
            << "full buffers at 8 threads";
    }

    // 500 bins a line, so that most batches close several.
    const ScanParameters scan{300'000 * 16 / 500, 500, std::uint32_t(lines.size())};
    auto readBinned = [](vexo_sdkcpp::IAcquisitionData& data) {
        Records r;
        auto& pkt = data.GetTpx3AcqPktDataImpl();
        const auto* p = static_cast<const binned_dd_toa_tot_struct*>(pkt.GetTpx3Packets());
        for (std::size_t i = 0; i < pkt.GetTpx3PacketCount(); ++i) {
            r.words.push_back(p[i].address);
            r.words.push_back(p[i].count);
            r.words.push_back(p[i].itot);
        }
        auto& meta = data.GetBinningMdImpl();
        const auto* d = static_cast<const binning_metadata_struct*>(meta.GetBinDescriptors());
        for (std::size_t i = 0; i < meta.GetBinDescriptorCount(); ++i) {
            r.words.push_back(d[i].offset);
            r.words.push_back(d[i].packet_count);
        }
        auto& counts = data.GetTpx3AcqBinnedCtrsImpl();
        auto& itots = data.GetTpx3AcqBinnedItotsImpl();
        for (std::size_t i = 0; i < counts.GetTpx3BinnedCtrsCount(); ++i) {
            r.words.push_back(std::uint32_t(counts.GetTpx3BinnedCtrs()[i]));
            r.words.push_back(std::uint32_t(itots.GetTpx3BinnedItots()[i]));
        }
        return r;
    };
    auto makeBinned = [&](auto callback) {
        return std::make_shared<vexo_pipeline::Tpx3BinnedPacketsHandler>(callback, scan, int(kFull));
    };
    const auto binnedOne = Deliveries<vexo_pipeline::Tpx3BinnedPacketsHandler>(1, lines, makeBinned, readBinned);
    std::size_t bins = 0;
    for (const auto& d : binnedOne) bins += d.words.size();
    ASSERT_GT(bins, 0u);
    for (std::size_t threads : {2u, 8u})
        EXPECT_TRUE(Deliveries<vexo_pipeline::Tpx3BinnedPacketsHandler>(threads, lines, makeBinned, readBinned) ==
                    binnedOne)
            << threads << " threads";
    EXPECT_EQ(GetBufferCounts().Live(), 0u) << "every received buffer is released";
}

}  // namespace

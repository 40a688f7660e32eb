/*
 * Feeds hand-made packet blocks to the bin writers and compares the bins they hand back with
 * counts, tot sums and per-pixel records worked out by hand or by a simple model. A block carries
 * hits, a shutter start and a flag for the last buffer of a line. The writer keeps the open bin
 * and its place in the line between ProduceBins calls, so the order of calls matters and
 * independent cases get a writer of their own.
 */
#include "Tpx3Pipeline/bin/bin_writers.hpp"

#include <algorithm>
#include <list>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "packet_blocks.hpp"

namespace {

using namespace vexo_test;
using namespace Tpx3Pipeline::Binning;
using Counts = std::vector<std::uint64_t>;

std::list<PacketView> Batch(PacketView block) {
    std::list<PacketView> blocks;
    blocks.push_back(std::move(block));
    return blocks;
}

Packet Hit(std::uint64_t toa, std::uint32_t address = 0, std::uint32_t tot = 1) {
    return Packet{address, tot, toa};
}

TEST(BinWriter, ProduceBinsCases) {
    // With the shutter start at 1000 the bins are 1000 to 1099, 1100 to 1199 and 1200 to 1299, so
    // 1299 is the last tick counted and 1300 lies past the line.
    const ScanParameters scan{100, 3, 1};
    struct Case {
        const char* name;
        std::vector<Packet> packets;
        bool isLast;
        Counts counts;
    };
    // A bin is emitted once a later hit or the last-buffer flag closes it. Hit 1150 closes only
    // the first bin, giving {1}; hit 1300 closes three at once without the flag, and neither it
    // nor 1301 is counted.
    const Case cases[] = {
        {"hits in every bin", {Hit(1000), Hit(1050), Hit(1100), Hit(1299)}, true, {2, 1, 1}},
        {"empty middle bin", {Hit(1000), Hit(1250)}, true, {1, 0, 1}},
        {"before the shutter start is ignored", {Hit(999), Hit(1000), Hit(1100)}, true, {1, 1, 0}},
        {"at the line end closes the rest and stops", {Hit(1010), Hit(1300), Hit(1301)}, false, {1, 0, 0}},
        {"no hits, last buffer", {}, true, {0, 0, 0}},
        {"not last: open bin stays open", {Hit(1000), Hit(1150)}, false, {1}},
    };
    for (const auto& c : cases) {
        BinWriterCountSums writer(scan);
        EXPECT_EQ(writer.ProduceBins(Batch(MakeBlock(c.packets, 1000, c.isLast))), c.counts) << c.name;
    }
}

TEST(BinWriter, ItotSumsAddTheTots) {
    BinWriterItotSums writer(ScanParameters{100, 2, 1});
    auto sums = writer.ProduceBins(Batch(MakeBlock({Hit(0, 1, 7), Hit(10, 2, 5), Hit(150, 1, 1023)}, 0, true)));
    EXPECT_EQ(sums, (Counts{12, 1023}));
}

TEST(BinWriter, BinsCloseInTheBatchThatClosesThem) {
    // One line over three buffers: 4 bins of 100 from 0.
    BinWriterCountSums writer(ScanParameters{100, 4, 1});
    EXPECT_EQ(writer.ProduceBins(Batch(MakeBlock({Hit(10), Hit(20), Hit(90)}, 0))), Counts{})
        << "the first bin is still open";
    // Hit 95 joins the three from the previous call and hit 120 closes the bin at 4, itself
    // staying behind in the open second bin.
    EXPECT_EQ(writer.ProduceBins(Batch(MakeBlock({Hit(95), Hit(120)}, 0))), (Counts{4}));
    EXPECT_EQ(writer.ProduceBins(Batch(MakeBlock({Hit(130)}, 0, true))), (Counts{2, 0, 0}))
        << "the last buffer also carries the line's remaining bins, empty ones included";
}

TEST(BinWriter, ANewShutterStartBeginsANewLine) {
    BinWriterCountSums writer(ScanParameters{100, 2, 2});
    EXPECT_EQ(writer.ProduceBins(Batch(MakeBlock({Hit(0), Hit(120)}, 0))), (Counts{1}));
    // The unfinished line is dropped; the new line counts from its own start.
    std::list<PacketView> blocks;
    // Hit 120 of the old line still sits in an open bin here. It must show up in neither new bin:
    // 5000 and 5001 make the 2, 5150 the 1.
    blocks.push_back(MakeBlock({Hit(5000), Hit(5001), Hit(5150)}, 5000, true));
    EXPECT_EQ(writer.ProduceBins(blocks), (Counts{2, 1}));
}

// A line ends with its last block: the next block begins a line of its own, also at the same
// shutter start (as two empty lines have).
TEST(BinWriter, ALastBlockEndsTheLineWhateverTheNextShutterStart) {
    BinWriterCountSums writer(ScanParameters{100, 2, 3});
    EXPECT_EQ(writer.ProduceBins(Batch(MakeBlock({Hit(1000), Hit(1150)}, 1000, true))), (Counts{1, 1}));
    EXPECT_EQ(writer.ProduceBins(Batch(MakeBlock({Hit(1010)}, 1000, true))), (Counts{1, 0}));
    EXPECT_EQ(writer.ProduceBins(Batch(MakeBlock({}, 0, true))), (Counts{0, 0}));
    // The same empty block again yields two more zero bins; a writer that told lines apart by
    // shutter start alone would take it for the finished line and return nothing.
    EXPECT_EQ(writer.ProduceBins(Batch(MakeBlock({}, 0, true))), (Counts{0, 0}));
}

TEST(BinWriter, AFinishedLineIgnoresTheRestOfItsBuffers) {
    BinWriterCountSums writer(ScanParameters{10, 2, 1});
    // The line covers ticks 0 to 19, so hit 25 ends it and closes both bins although the block is
    // not marked last.
    EXPECT_EQ(writer.ProduceBins(Batch(MakeBlock({Hit(1), Hit(25)}, 0))), (Counts{1, 0}));
    EXPECT_EQ(writer.ProduceBins(Batch(MakeBlock({Hit(26), Hit(27)}, 0, true))), Counts{});
}

// Lines reaching the end of the 64-bit time: every bin is still emitted, the bin that
// crosses the end closes there, and bins beyond it come out empty.
TEST(BinWriter, ALineReachingTheEndOfTimeKeepsAllItsBins) {
    constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
    constexpr std::uint64_t kQuarter = std::uint64_t{1} << 62;
    struct Case {
        const char* name;
        ScanParameters scan;
        std::uint64_t shutterStart;
        std::vector<Packet> packets;
        Counts counts;
    };
    // In the first case bin 1 begins at 16000 + 2^63 - 1, so the second hit lies one tick into it.
    // In the other, bin 0 would end at 2^64 + 5, which wraps to 5; used as it is, that end would
    // lie below the hits and close the bin early.
    const Case cases[] = {
        {"second bin ends past the end", {kHalf - 1, 2, 1}, 16000, {Hit(16000), Hit(16000 + kHalf)}, {1, 1}},
        {"first bin crosses the end, second lies beyond", {kQuarter, 2, 1}, kHalf + kQuarter + 5,
         {Hit(kHalf + kQuarter + 5), Hit(UINT64_MAX - 1)}, {2, 0}},
    };
    for (const auto& c : cases) {
        BinWriterCountSums writer(c.scan);
        EXPECT_EQ(writer.ProduceBins(Batch(MakeBlock(c.packets, c.shutterStart, true))), c.counts) << c.name;
    }
}

// The decoder places packets up to 0x8000 ticks below the shutter start. However wide the bin,
// such a packet is not counted in the line's first bin, nor does it close that bin early.
TEST(BinWriter, PacketsBeforeTheShutterStartStayOutOfAWideBin) {
    constexpr std::uint64_t kStart = 0x1000 << 4;
    const std::vector<Packet> packets{Hit(kStart - 0x8000, 1), Hit(kStart - 2, 2), Hit(kStart - 1, 3),
                                      Hit(kStart, 4),          Hit(kStart + 7, 5), Hit(kStart + 9, 6)};
    // Unsigned subtraction would turn a time below the start into a huge offset. At the widest
    // width, kStart - 2 gives 2^64 - 2, still under 2^64 - 1, and would be counted, while kStart -
    // 1 gives 2^64 - 1 and would close the bin.
    for (const std::uint64_t width : {UINT64_MAX, UINT64_MAX - 1, UINT64_MAX / 2}) {
        BinWriterCountSums counts(ScanParameters{width, 1, 1});
        EXPECT_EQ(counts.ProduceBins(Batch(MakeBlock(packets, kStart, true))), (Counts{3})) << "bin width " << width;
        BinWriterPackets records(ScanParameters{width, 1, 1});
        const auto data = records.ProduceBins(Batch(MakeBlock(packets, kStart, true)));
        EXPECT_EQ(data.hitCounts, (Counts{3})) << "bin width " << width;
        ASSERT_EQ(data.records.size(), 3u) << "bin width " << width;
        EXPECT_EQ(data.records[0].address, 4u);
    }
}

TEST(BinWriterPackets, OneRecordPerPixelInFirstHitOrder) {
    BinWriterPackets writer(ScanParameters{100, 2, 1});
    // Pixel 0x1234 gets one record with count 3 and itot 3 + 4 + 5 = 12. It comes before 0x0007
    // because it was hit first, and the bin's own sum of 13 adds that pixel's 1.
    auto data = writer.ProduceBins(Batch(MakeBlock(
        {Hit(0, 0x1234, 3), Hit(1, 0x0007, 1), Hit(2, 0x1234, 4), Hit(3, 0x1234, 5), Hit(150, 0xFFFF, 2)}, 0, true)));
    EXPECT_EQ(data.hitCounts, (Counts{4, 1}));
    EXPECT_EQ(data.itotSums, (Counts{13, 2}));
    ASSERT_EQ(data.records.size(), 3u);
    EXPECT_EQ(data.records[0].address, 0x1234u);
    EXPECT_EQ(data.records[0].count, 3u);
    EXPECT_EQ(data.records[0].itot, 12u);
    EXPECT_EQ(data.records[1].address, 0x0007u);
    EXPECT_EQ(data.records[1].count, 1u);
    EXPECT_EQ(data.records[2].address, 0xFFFFu);
    ASSERT_EQ(data.binDescriptors.size(), 2u);
    EXPECT_EQ(data.binDescriptors[0].offset, 0u);
    EXPECT_EQ(data.binDescriptors[0].packet_count, 2u);
    EXPECT_EQ(data.binDescriptors[1].offset, 2u);
    EXPECT_EQ(data.binDescriptors[1].packet_count, 1u);
}

TEST(BinWriterPackets, DescriptorOffsetsCountFromEachOutput) {
    BinWriterPackets writer(ScanParameters{10, 4, 1});
    auto first = writer.ProduceBins(Batch(MakeBlock({Hit(0, 1), Hit(1, 2), Hit(12, 3)}, 0)));
    ASSERT_EQ(first.binDescriptors.size(), 1u);
    EXPECT_EQ(first.binDescriptors[0].offset, 0u);
    EXPECT_EQ(first.binDescriptors[0].packet_count, 2u);

    // Hit 12 of the previous call left bin 1 open, and hit 13 joins it, so this output starts with
    // that bin. Bin 3 has no hits; its offset 3 equals the number of records, an empty range at
    // the end.
    auto second = writer.ProduceBins(Batch(MakeBlock({Hit(13, 3), Hit(25, 1), Hit(26, 4)}, 0, true)));
    ASSERT_EQ(second.binDescriptors.size(), 3u);
    EXPECT_EQ(second.binDescriptors[0].offset, 0u) << "offsets restart in every output";
    EXPECT_EQ(second.binDescriptors[0].packet_count, 1u);  // pixel 3 hit twice in bin 1
    EXPECT_EQ(second.records[0].count, 2u);
    EXPECT_EQ(second.binDescriptors[1].offset, 1u);
    EXPECT_EQ(second.binDescriptors[1].packet_count, 2u);
    EXPECT_EQ(second.binDescriptors[2].offset, 3u);
    EXPECT_EQ(second.binDescriptors[2].packet_count, 0u);
    EXPECT_EQ(second.records.size(), 3u);
}

TEST(BinWriterPackets, TheTableIsEmptyAgainAfterEachBin) {
    BinWriterPackets writer(ScanParameters{10, 3, 1});
    // Pixel 9 is hit in two neighbouring bins; left in the table, its second record would read
    // count 2 and itot 3.
    auto data = writer.ProduceBins(Batch(MakeBlock({Hit(0, 9, 1), Hit(10, 9, 2), Hit(20, 8, 3)}, 0, true)));
    ASSERT_EQ(data.records.size(), 3u);
    EXPECT_EQ(data.records[1].address, 9u);
    EXPECT_EQ(data.records[1].count, 1u) << "a pixel of an earlier bin must not carry over";
    EXPECT_EQ(data.records[1].itot, 2u);
}

// The packets writer against a plain model of a bin (a map and a first-hit list) on a
// sorted stream split over several batches: many hits per pixel, pixels returning in later
// bins, and addresses wider than 16 bits among them.
TEST(BinWriterPackets, MatchesAPlainModelOverManyBinsAndBatches) {
    constexpr std::uint64_t kWidth = 500;
    constexpr std::uint32_t kBins = 40;
    std::mt19937_64 rng(11);
    std::vector<Packet> stream;
    // Steps of 1 to 3 ticks keep the times strictly rising and put at least 166 hits into each bin
    // of 500 ticks.
    for (std::uint64_t t = 0; t < kWidth * kBins; t += 1 + rng() % 3) {
        // About one hit in 50 goes to 0x10000 to 0x10002, the rest to multiples of 211 up to 299 *
        // 211 = 63089. Address 0 is one of those, so a key cut to 16 bits would merge it with
        // 0x10000.
        const std::uint32_t address =
            rng() % 50 == 0 ? 0x10000u + std::uint32_t(rng() % 3) : std::uint32_t(rng() % 300) * 211 % 65536;
        stream.push_back(Hit(t, address, std::uint32_t(rng() % 1000)));
    }

    struct Bin {
        std::uint64_t count = 0, itot = 0;
        std::vector<binned_dd_toa_tot_struct> records;
    };
    std::vector<Bin> expected(kBins);
    for (const Packet& p : stream) {
        Bin& bin = expected[p.toa / kWidth];
        ++bin.count;
        bin.itot += p.tot;
        auto it = std::find_if(bin.records.begin(), bin.records.end(),
                               [&](const auto& r) { return r.address == p.address; });
        if (it == bin.records.end()) {
            bin.records.push_back({p.address, 1, p.tot});
        } else {
            ++it->count;
            it->itot += p.tot;
        }
    }

    BinWriterPackets writer(ScanParameters{kWidth, kBins, 1});
    std::vector<Bin> got;
    const std::size_t batches = 7;
    for (std::size_t b = 0; b < batches; ++b) {
        // Multiplying before dividing makes each batch start where the previous one ended; 10
        // packets would split at 0, 1, 2, 4 and so on. Batch edges ignore bin edges, so bins stay
        // open across calls.
        const std::size_t from = stream.size() * b / batches, to = stream.size() * (b + 1) / batches;
        const std::vector<Packet> part(stream.begin() + std::ptrdiff_t(from), stream.begin() + std::ptrdiff_t(to));
        auto data = writer.ProduceBins(Batch(MakeBlock(part, 0, b + 1 == batches)));
        ASSERT_EQ(data.binDescriptors.size(), data.hitCounts.size());
        for (std::size_t i = 0; i < data.hitCounts.size(); ++i) {
            const auto& d = data.binDescriptors[i];
            ASSERT_LE(std::size_t(d.offset) + d.packet_count, data.records.size());
            got.push_back(Bin{data.hitCounts[i], data.itotSums[i],
                              {data.records.begin() + d.offset, data.records.begin() + d.offset + d.packet_count}});
        }
        writer.Recycle(std::move(data));  // the storage of a delivered output comes back
    }

    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < kBins; ++i) {
        EXPECT_EQ(got[i].count, expected[i].count) << "bin " << i;
        EXPECT_EQ(got[i].itot, expected[i].itot) << "bin " << i;
        ASSERT_EQ(got[i].records.size(), expected[i].records.size()) << "bin " << i;
        for (std::size_t r = 0; r < expected[i].records.size(); ++r) {
            EXPECT_EQ(got[i].records[r].address, expected[i].records[r].address) << "bin " << i << " record " << r;
            EXPECT_EQ(got[i].records[r].count, expected[i].records[r].count) << "bin " << i << " record " << r;
            EXPECT_EQ(got[i].records[r].itot, expected[i].records[r].itot) << "bin " << i << " record " << r;
        }
    }
}

TEST(ScanParameters, RefusesScansWithoutBinsOrBeyondTheLimits) {
    // In turn: no width, no bins, one bin over the limit, and a line length of three times nearly
    // 2^63, which does not fit in 64 bits.
    const ScanParameters refused[] = {
        {0, 10, 1},
        {10, 0, 1},
        {10, kMaxBinsPerLine + 1, 1},
        {UINT64_MAX / 2, 3, 1},
    };
    for (const auto& p : refused) {
        // Braces matter: with parentheses the macro's statement would declare a new variable p
        // instead of building a writer from this one.
        EXPECT_THROW(BinWriterCountSums{p}, std::invalid_argument) << p.binWidth << " x " << p.binsPerLine;
        EXPECT_THROW(BinWriterPackets{p}, std::invalid_argument);
    }
    EXPECT_NO_THROW(BinWriterCountSums(ScanParameters{1, kMaxBinsPerLine, 0}));
}

}  // namespace

#include "Tpx3Pipeline/sort/toa_sorter.hpp"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Tpx3Pipeline/RawPacketConverter/simd_decode.hpp"
#include "packet_blocks.hpp"

namespace {

using namespace vexo_test;
using Tpx3Pipeline::SortPacketsByToa;
using Tpx3Pipeline::ToaSorter;

constexpr std::uint64_t kWindow = ToaSorter::kWindow;
constexpr std::uint64_t kBase = 10'000'000;  // well above the window

TEST(SortPacketsByToa, MatchesAStableSortOnEveryShape) {
    struct Case {
        const char* name;
        std::vector<Packet> packets;
    };
    std::mt19937_64 rng(7);
    std::vector<Case> cases;
    auto make = [&](std::size_t n, auto toaOf) {
        std::vector<Packet> p(n);
        for (std::size_t i = 0; i < n; ++i) p[i] = Packet{std::uint32_t(i), 0, toaOf(i)};
        return p;
    };
    cases.push_back({"empty", {}});
    cases.push_back({"one", make(1, [](std::size_t) { return 5ull; })});
    cases.push_back({"sorted", make(5000, [](std::size_t i) { return kBase + 3 * i; })});
    cases.push_back({"reversed", make(5000, [](std::size_t i) { return kBase + 5000 - i; })});
    cases.push_back({"all equal", make(3000, [](std::size_t) { return kBase; })});
    cases.push_back({"small unsorted", make(40, [](std::size_t i) { return (i * 7919) % 13; })});
    cases.push_back({"nearly sorted", make(200000, [&](std::size_t i) { return kBase + 16 * i + rng() % 4000; })});
    cases.push_back({"random 64-bit", make(50000, [&](std::size_t) { return rng(); })});
    // Wider than the sort's chunks: out of order across many of them, and a span that
    // needs three radix digits.
    cases.push_back({"reversed long", make(70000, [](std::size_t i) { return kBase + 70000 - i; })});
    cases.push_back({"random 30-bit", make(70000, [&](std::size_t) { return kBase + (rng() >> 34); })});
    cases.push_back({"two far clusters", make(20000, [&](std::size_t i) {
                         return (i % 2 ? (std::uint64_t{1} << 62) : 0) + rng() % 100;
                     })});
    cases.push_back({"few distinct", make(20000, [&](std::size_t) { return kBase + rng() % 3; })});
    cases.push_back({"burst inside a bucket", make(30000, [&](std::size_t i) {
                         return i % 100 == 0 ? kBase + 16 * i : kBase + 160000 + rng() % 64;
                     })});
    cases.push_back({"one stray far time", make(30000, [&](std::size_t i) {
                         return i == 12345 ? ~std::uint64_t{0} : kBase + 16 * i + rng() % 2000;
                     })});
    // Equal toas in runs longer than a chunk, two times interleaved: ties across chunks.
    cases.push_back({"runs of ties across chunks", make(40000, [](std::size_t i) {
                         return kBase + (i / 6000) * 3 + i % 2;
                     })});
    // Sorted chunks are left where they lie until a later chunk reaches back into them.
    cases.push_back({"sorted, then reaching back", make(40000, [&](std::size_t i) {
                         return kBase + 16 * i - (i < 20000 ? 0 : rng() % (16 * 3000));
                     })});
    cases.push_back({"sorted runs starting over", make(40000, [](std::size_t i) { return kBase + 16 * (i % 8192); })});
    cases.push_back({"sorted with ties at chunk ends", make(40000, [](std::size_t i) { return kBase + i / 4096; })});
    // Sorted chunks each starting one below where the one before ended.
    cases.push_back({"sorted chunks overlapping by one", make(40000, [](std::size_t i) {
                         return kBase + (i / 4096) * 8189 + 2 * (i % 4096);
                     })});
    // A packet far below what the chunks before it already placed for good.
    cases.push_back({"one late packet below what is placed", make(50000, [&](std::size_t i) {
                         return i == 30000 ? kBase : kBase + 100'000 + 16 * i + rng() % 1000;
                     })});
    // The sort counts a chunk's buckets in a ring indexed by the toa itself: rounds whose
    // buckets run across the ring's end, at the widths two and eight packets a tick give.
    for (const std::uint64_t spacing : {8, 1}) {
        const std::uint64_t ringEnd = std::uint64_t{1} << 40;
        cases.push_back({spacing == 8 ? "across the bucket ring's end" : "across the bucket ring's end, dense",
                         make(60000, [&, spacing](std::size_t i) {
                             return ringEnd - spacing * 20000 + spacing * i - rng() % (spacing * 128);
                         })});
    }
    // Chunks counted at the width the chunk before chose, which no longer fits: sparse, then
    // dense with ties, then sparse again, then a wide gap.
    cases.push_back({"density changing between chunks", make(60000, [&](std::size_t i) {
                         if (i < 15000) return kBase + 16 * i - rng() % 1024;
                         if (i < 30000) return kBase + 240000 + i / 4 - rng() % 64;
                         if (i < 45000) return kBase + 300000 + 64 * (i - 30000) - rng() % 4096;
                         return kBase + (std::uint64_t{1} << 36) + 8 * i - rng() % 1024;
                     })});
    // A block given up on (a packet below what was written) after counted chunks, then
    // blocks over the same times: the counts of the one given up on must not remain.
    for (int k = 0; k < 3; ++k)
        cases.push_back({k == 0 ? "given up on after counted chunks" : "the same times after one given up on",
                         make(40000, [&, k](std::size_t i) {
                             return k == 0 && i == 30000 ? kBase : kBase + 100'000 + 16 * i - rng() % 1000;
                         })});
    for (auto& c : cases) {
        auto expected = c.packets;
        std::stable_sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.toa < b.toa; });
        auto got = c.packets;
        SortPacketsByToa(got);
        ASSERT_EQ(got.size(), expected.size()) << c.name;
        // Stable: equal toas keep their order, so the addresses (which number the input)
        // match too, and nothing is lost or duplicated.
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].toa, expected[i].toa) << c.name << " at " << i;
            ASSERT_EQ(got[i].address, expected[i].address) << c.name << " at " << i;
        }
    }
}

// Whether a chunk is already in order, and its smallest and largest toa, decide how it is
// sorted: one pair out of order, or one time below all others, at any place of a short or a
// full chunk; all of it reversed; and the early time below 2^63 among times above it (which
// a signed compare would see in order); with the vector scan and with the scalar one.
TEST(SortPacketsByToa, FindsOnePairOutOfOrderAnywhereInAChunk) {
    namespace simd = Tpx3Pipeline::RawPacketConverter::simd;
    struct Restore {
        ~Restore() { simd::Choose(simd::Choice::Best); }
    } restore;
    auto check = [](std::vector<Packet> input, const std::string& name) {
        auto expected = input;
        std::stable_sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.toa < b.toa; });
        SortPacketsByToa(input);
        for (std::size_t i = 0; i < input.size(); ++i) {
            ASSERT_EQ(input[i].toa, expected[i].toa) << name << " at " << i;
            ASSERT_EQ(input[i].address, expected[i].address) << name << " at " << i;
        }
    };
    for (const auto choice : {simd::Choice::Best, simd::Choice::Scalar}) {
        simd::Choose(choice);
        const std::string how = choice == simd::Choice::Best ? "best, " : "scalar, ";
        for (const std::uint64_t base : {kBase, std::uint64_t{1} << 63}) {
            for (const std::size_t n : {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 4096}) {
                auto ascending = [&] {
                    std::vector<Packet> p(n);
                    for (std::size_t i = 0; i < n; ++i) p[i] = Packet{std::uint32_t(i), 0, base + 2 * i};
                    return p;
                };
                const std::string name = how + std::to_string(base) + ", " + std::to_string(n);
                for (std::size_t at = 1; at < n; ++at) {
                    if (at > 9 && at + 9 < n && at != n / 2) continue;
                    auto p = ascending();
                    std::swap(p[at - 1].toa, p[at].toa);
                    check(p, name + " swapped at " + std::to_string(at));
                    p = ascending();
                    p[at].toa = kBase - 1;
                    check(p, name + " early at " + std::to_string(at));
                }
                auto p = ascending();
                std::reverse(p.begin(), p.end());
                check(p, name + " reversed");
            }
        }
    }
}

TEST(ToaSorter, HoldsASingleBlock) {
    ToaSorter sorter;
    sorter.PushPacketBlock(MakeBlock(WithToas({kBase, kBase + 10})));
    EXPECT_EQ(sorter.FindNearestSortableBlock(), sorter.GetLastBlockEnd());
    EXPECT_EQ(sorter.BlockCount(), 1u);
}

TEST(ToaSorter, ReleasesNothingWhileTimeIsWithinTheFirstWindow) {
    ToaSorter sorter;
    sorter.PushPacketBlock(MakeBlock(WithToas({10, 20})));
    sorter.PushPacketBlock(MakeBlock(WithToas({1000, 2000})));
    sorter.PushPacketBlock(MakeBlock(WithToas({kWindow - 1, kWindow - 1})));
    EXPECT_EQ(sorter.FindNearestSortableBlock(), sorter.GetLastBlockEnd());
}

TEST(ToaSorter, ReleasesAcrossBlockBoundariesInTimeOrder) {
    ToaSorter sorter;
    // The second block overlaps the first: its first packets belong between the first's.
    sorter.PushPacketBlock(MakeBlock(WithToas({kBase, kBase + 10, kBase + 30}, 0), 111));
    auto second = MakeBlock(WithToas({kBase + 5, kBase + 20, kBase + 2 * kWindow}, 10), 222);
    second.tdcToas[1] = {42};
    sorter.PushPacketBlock(std::move(second));
    EXPECT_EQ(sorter.FindNearestSortableBlock(), sorter.GetLastBlockEnd()) << "the newest block stays";

    // A block far enough ahead: no later packet can come below the first two blocks' packets.
    sorter.PushPacketBlock(MakeBlock(WithToas({kBase + 4 * kWindow}, 20), 333));
    auto it = sorter.FindNearestSortableBlock();
    ASSERT_NE(it, sorter.GetLastBlockEnd());
    auto released = sorter.SortUpTo(it);
    ASSERT_EQ(released.size(), 2u);
    EXPECT_EQ(sorter.BlockCount(), 1u);

    auto first = released.begin();
    auto next = std::next(first);
    EXPECT_EQ(ToasOf(*first), (std::vector<std::uint64_t>{kBase, kBase + 5, kBase + 10}));
    EXPECT_EQ(ToasOf(*next), (std::vector<std::uint64_t>{kBase + 20, kBase + 30, kBase + 2 * kWindow}));
    // Each block keeps its own count, shutter start and TDC lists.
    EXPECT_EQ(first->shutterStart, 111u);
    EXPECT_EQ(next->shutterStart, 222u);
    EXPECT_EQ(next->tdcToas[1], std::vector<std::uint64_t>{42});
}

TEST(ToaSorter, KeepsABlockThatALaterPacketCouldStillPrecede) {
    ToaSorter sorter;
    sorter.PushPacketBlock(MakeBlock(WithToas({kBase, kBase + 100})));
    sorter.PushPacketBlock(MakeBlock(WithToas({kBase + 200, kBase + kWindow})));
    // Threshold = newest first - window = kBase + 200: only the first block lies below it.
    sorter.PushPacketBlock(MakeBlock(WithToas({kBase + kWindow + 200})));
    auto released = sorter.SortUpTo(sorter.FindNearestSortableBlock());
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(ToasOf(released.front()), (std::vector<std::uint64_t>{kBase, kBase + 100}));
}

// The lowest time the extension can give the next packet is 0x8000 coarse ticks below the
// running time, which is at least the newest block's first toa. Nothing released may lie
// above it, for any fine ToA on either side.
TEST(ToaSorter, NeverReleasesAboveTheLowestExtendableTime) {
    for (std::uint64_t fine = 0; fine < 16; ++fine) {
        const std::uint64_t newest = kBase + 0x123450 + fine;
        const std::uint64_t lowestLater = ((newest >> 4) - 0x8000) << 4;
        for (std::uint64_t held = lowestLater - 40; held < lowestLater + 40; ++held) {
            ToaSorter sorter;
            sorter.PushPacketBlock(MakeBlock(WithToas({held})));
            sorter.PushPacketBlock(MakeBlock(WithToas({newest})));
            const bool released = sorter.FindNearestSortableBlock() != sorter.GetLastBlockEnd();
            if (released) {
                ASSERT_LE(held, lowestLater) << "fine " << fine << ": released " << held;
            }
        }
    }
}

TEST(ToaSorter, EqualToasKeepBlockOrder) {
    ToaSorter sorter;
    sorter.PushPacketBlock(MakeBlock(WithToas({kBase + 5, kBase + 5}, 1)));     // addresses 1, 2
    sorter.PushPacketBlock(MakeBlock(WithToas({kBase + 4, kBase + 5}, 3)));     // addresses 3, 4
    sorter.PushPacketBlock(MakeBlock(WithToas({kBase + 5, kBase + 9}, 5)));     // addresses 5, 6
    auto all = sorter.ReleaseAll();
    EXPECT_EQ(AddressesOf(all), (std::vector<std::uint32_t>{3, 1, 2, 4, 5, 6}));
    EXPECT_EQ(sorter.BlockCount(), 0u);
}

TEST(ToaSorter, EmptyBlocksTravelAlong) {
    ToaSorter sorter;
    sorter.PushPacketBlock(MakeBlock({}, 7));
    sorter.PushPacketBlock(MakeBlock(WithToas({kBase})));
    sorter.PushPacketBlock(MakeBlock({}, 8));
    sorter.PushPacketBlock(MakeBlock(WithToas({kBase + 3 * kWindow})));
    auto released = sorter.SortUpTo(sorter.FindNearestSortableBlock());
    ASSERT_EQ(released.size(), 3u);
    EXPECT_EQ(released.front().shutterStart, 7u);
    EXPECT_EQ(released.back().count, 0u);
}

// A stream with bounded disorder, cut into blocks of uneven size: whatever the cuts, the
// concatenation of all releases is the stream in time order, and every release lies below
// everything that comes after it.
TEST(ToaSorter, ReleasesAreGloballyOrderedOverAGeneratedStream) {
    std::mt19937_64 rng(11);
    std::vector<Packet> stream;
    for (std::uint32_t i = 0; i < 400000; ++i)
        stream.push_back(Packet{i, 0, kBase + 8 * std::uint64_t(i) + rng() % (kWindow / 2)});

    std::vector<std::uint64_t> laterMin(stream.size() + 1, UINT64_MAX);
    for (std::size_t k = stream.size(); k-- > 0;) laterMin[k] = std::min(laterMin[k + 1], stream[k].toa);

    ToaSorter sorter;
    std::list<PacketView> out;
    std::size_t pos = 0;
    while (pos < stream.size()) {
        const std::size_t n = std::min<std::size_t>(stream.size() - pos, 1 + rng() % 30000);
        std::vector<Packet> part(stream.begin() + pos, stream.begin() + pos + n);
        pos += n;
        auto block = MakeBlock(part);
        SortPacketsByToa(block.Packets());
        sorter.PushPacketBlock(std::move(block));
        auto it = sorter.FindNearestSortableBlock();
        if (it != sorter.GetLastBlockEnd()) {
            auto released = sorter.SortUpTo(it);
            for (auto& b : released) {
                // Nothing still to come may precede what was just released.
                if (b.count) {
                    ASSERT_GE(laterMin[pos], b.data()[b.count - 1].toa);
                }
            }
            out.splice(out.end(), released);
        }
    }
    // What stays held is about one window of time (8 units a packet) plus a block or two.
    EXPECT_LE(sorter.PacketCount(), (3 * kWindow / 2) / 8 + 2 * 30000) << "the sorter keeps only the present";
    out.splice(out.end(), sorter.ReleaseAll());

    auto expected = stream;
    std::stable_sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.toa < b.toa; });
    std::vector<Packet> got;
    for (auto& b : out) got.insert(got.end(), b.begin(), b.end());
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].toa, expected[i].toa) << i;
        ASSERT_EQ(got[i].address, expected[i].address) << i;
    }
}

TEST(ToaSorter, BoundsTheBlocksItHoldsWhenTimeStalls) {
    ToaSorter sorter;
    for (std::size_t i = 0; i < ToaSorter::kMaxHeldBlocks + 10; ++i) {
        sorter.PushPacketBlock(MakeBlock(WithToas({kBase})));
        auto it = sorter.FindNearestSortableBlock();
        if (it != sorter.GetLastBlockEnd()) sorter.SortUpTo(it);
    }
    EXPECT_LE(sorter.BlockCount(), ToaSorter::kMaxHeldBlocks);
}

}  // namespace

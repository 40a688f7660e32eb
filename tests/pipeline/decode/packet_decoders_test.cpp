#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <sys/mman.h>
#include <stdexcept>
#include <vector>

#include "Tpx3Pipeline/RawPacketConverter/arena.hpp"
#include "Tpx3Pipeline/RawPacketConverter/column.hpp"
#include "Tpx3Pipeline/RawPacketConverter/huge_pages.hpp"
#include "Tpx3Pipeline/RawPacketConverter/raw_packet_converter.hpp"
#include "Tpx3Pipeline/sort/toa_sorter.hpp"
#include "packet_encoders.hpp"
#include "stream_generator.hpp"
#include "vexo_base/data_buffer.hpp"

namespace {

namespace rpc = Tpx3Pipeline::RawPacketConverter;
namespace dd = rpc::DdToaTot;
namespace dp = peripherals::timepix3::data_packet;
namespace tpx3 = vexo_test::tpx3;
using dd::Intrinsics::LastToa;

const std::byte* Begin(const std::vector<std::byte>& v) { return v.data(); }
const std::byte* End(const std::vector<std::byte>& v) { return v.data() + v.size(); }

template <typename Fn>
void ExpectThrowWithMessage(Fn&& fn, const char* message) {
    try {
        fn();
        ADD_FAILURE() << "no exception, expected \"" << message << "\"";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), message);
    }
}

// One packet at a time through the scalar extension, the meaning the grouped decoder must
// reproduce.
struct Reference {
    std::vector<vexo_test::ExpectedHit> hits;
    dd::Metadata metadata;
    std::uint64_t running;
};

Reference DecodeOneByOne(const std::vector<std::byte>& bytes, std::uint64_t running) {
    Reference r{{}, {}, running};
    for (std::size_t at = 0; at + 6 <= bytes.size(); at += 6) {
        const std::uint64_t p = dp::LoadPacket(bytes.data() + at);
        const auto out = dd::Intrinsics::Extend(rpc::HeaderMaskOf(p), dp::detail::i64_wrapper{p},
                                                LastToa{r.running}, r.metadata);
        r.running = out.value;
        if (dp::TypeOf(p) == dp::PacketType::Data)
            r.hits.push_back({dp::Address(p), dp::Tot(p), (r.running << 4) | dp::FineToa(p)});
    }
    return r;
}

}  // namespace

namespace vexo_test {
void PrintTo(const ExpectedHit& hit, std::ostream* os) {
    *os << "{addr " << hit.address << ", tot " << hit.tot << ", toa 0x" << std::hex << hit.toa << std::dec << "}";
}
}  // namespace vexo_test

namespace {

std::vector<vexo_test::ExpectedHit> HitsOf(const dd::PacketView& view) {
    std::vector<vexo_test::ExpectedHit> hits;
    for (const dd::Packet& p : view) hits.push_back({p.Address(), p.Tot(), p.Toa()});
    return hits;
}

std::vector<vexo_test::ExpectedHit> HitsOf(const dd::VectorView& view) {
    std::vector<vexo_test::ExpectedHit> hits;
    for (std::size_t i = 0; i < view.size(); ++i)
        hits.push_back({view.vectors.address[i], view.vectors.tot[i], view.vectors.toa[i]});
    return hits;
}

TEST(PacketFormat, WorkedExampleInEveryLayout) {
    const std::vector<std::byte> bytes{std::byte{0xD7}, std::byte{0xBC}, std::byte{0x5A},
                                       std::byte{0x15}, std::byte{0x8D}, std::byte{0x04}};
    const std::uint64_t p = dp::LoadPacket(bytes.data());
    EXPECT_EQ(p, 0x48D155ABCD7u);
    EXPECT_EQ(dp::TypeOf(p), dp::PacketType::Data);
    EXPECT_EQ(dp::Address(p), 0x1234u);
    EXPECT_EQ(dp::Tot(p), 0x155u);
    EXPECT_EQ(dp::CoarseToa(p), 0xABCDu);
    EXPECT_EQ(dp::FineToa(p), 7u);
    EXPECT_EQ(dp::SeqToa(p), 0xABCD7u);
    EXPECT_EQ(dp::Itot(p), 0x2BCDu);
    EXPECT_EQ(dp::EventCount(p), 0x155u);
    EXPECT_EQ(tpx3::Stream({tpx3::DdPacket(0x1234, 0x155, 0xABCD, 7)}), bytes);

    const auto seq = rpc::SeqToaTot::Logic<rpc::SeqToaTot::PacketPolicy>{}.ProcessTpx3Packets(Begin(bytes), End(bytes));
    ASSERT_EQ(seq.size(), 1u);
    EXPECT_EQ(seq.data()[0].address, 0x1234u);
    EXPECT_EQ(seq.data()[0].tot, 0x155u);
    EXPECT_EQ(seq.data()[0].toa, 0xABCD7u);
    const auto itot = rpc::SeqItotEvent::Logic<rpc::SeqItotEvent::PacketPolicy>{}.ProcessTpx3Packets(Begin(bytes), End(bytes));
    ASSERT_EQ(itot.size(), 1u);
    EXPECT_EQ(itot.data()[0].itot, 0x2BCDu);
    EXPECT_EQ(itot.data()[0].event, 0x155u);

    // A decoder that already runs (state not 0) decodes the lone packet without a search.
    dd::Logic<dd::PacketPolicy> logic;
    logic.SetState(LastToa{0xABCD}, 0x10);
    const auto view = logic.ProcessTpx3Packets(Begin(bytes), End(bytes));
    ASSERT_EQ(view.size(), 1u);
    EXPECT_EQ(view.data()[0].Toa(), 0xABCD7u);
    EXPECT_EQ(view.data()[0].Address(), 0x1234u);
}

TEST(HeaderMask, CountsDataPacketsAndRefusesOtherTypes) {
    EXPECT_EQ(rpc::DataPacketCount(rpc::HeaderMask{0x00000000}), 0u);
    EXPECT_EQ(rpc::DataPacketCount(rpc::HeaderMask{0x000000FF}), 1u);
    EXPECT_EQ(rpc::DataPacketCount(rpc::HeaderMask{0xFF00FF00}), 2u);
    EXPECT_EQ(rpc::DataPacketCount(rpc::HeaderMask{0xFFFFFFFF}), 4u);
    for (unsigned bad : {0x0000000Fu, 0x000000F0u, 0xFF0FFFFFu, 0x01000000u})
        ExpectThrowWithMessage([&] { rpc::DataPacketCount(rpc::HeaderMask{bad}); },
                               "Header mask contains unsupported packet type!");
    EXPECT_EQ(rpc::HeaderMaskOf(tpx3::DdPacket(1, 1, 1, 1)).Get(), 255u);
    EXPECT_EQ(rpc::HeaderMaskOf(tpx3::PixelConfigPacket(1, 1)).Get(), 15u);
    EXPECT_EQ(rpc::HeaderMaskOf(tpx3::UnsupportedPacket(1)).Get(), 240u);
    EXPECT_EQ(rpc::HeaderMaskOf(tpx3::TimePacket(1)).Get(), 0u);
    EXPECT_EQ(rpc::HeaderMaskOf(tpx3::TimePacket(1), tpx3::DdPacket(0, 0, 0, 0), tpx3::PixelConfigPacket(0, 0),
                                tpx3::UnsupportedPacket(0))
                  .Get(),
              0xF00FFF00u);
}

struct ExtendCase {
    std::uint64_t running;
    std::uint64_t packet;
    std::uint64_t expected;
};

TEST(Extend, DataTimeAndResetPacketsMoveTheRunningToa) {
    const ExtendCase cases[] = {
        {0x10000, tpx3::DdPacket(0, 0, 0x0000, 0), 0x10000},
        {0x10000, tpx3::DdPacket(0, 0, 0x7FFF, 0), 0x17FFF},
        {0x10000, tpx3::DdPacket(0, 0, 0x8000, 0), 0x8000},  // exactly 0x8000 away: below
        {0x10000, tpx3::DdPacket(0, 0, 0xFFFF, 0), 0xFFFF},
        {0x1'FFFF'FFF0, tpx3::TimePacket(0x10), 0x2'0000'0010},
        {0x1'FFFF'FFF0, tpx3::TimePacket(0xFFFF'FFF5), 0x1'FFFF'FFF5},
        {0x1234'5678, tpx3::ResetPacket(), 0},
        // Near time zero the window would reach below 0: the coarse ToA stays as it is.
        {0x100, tpx3::DdPacket(0, 0, 0x8200, 0), 0x8200},
        {0, tpx3::DdPacket(0, 0, 0xFFFF, 0), 0xFFFF},
        {0x7FFF, tpx3::DdPacket(0, 0, 0xFFFF, 0), 0xFFFF},
    };
    for (const ExtendCase& c : cases) {
        dd::Metadata metadata;
        const auto out = dd::Intrinsics::Extend(rpc::HeaderMaskOf(c.packet), dp::detail::i64_wrapper{c.packet},
                                                LastToa{c.running}, metadata);
        EXPECT_EQ(out.value, c.expected) << std::hex << "running 0x" << c.running << " packet 0x" << c.packet;
        for (const auto& list : metadata.tdcToas) EXPECT_TRUE(list.empty());
    }
}

TEST(Extend, TdcPacketsAppendToTheirListsAndKeepTheRunningToa) {
    dd::Metadata metadata;
    const std::uint64_t running = 0x3'0000'1000;
    auto extend = [&](std::uint64_t packet) {
        return dd::Intrinsics::Extend(rpc::HeaderMaskOf(packet), dp::detail::i64_wrapper{packet}, LastToa{running},
                                      metadata)
            .value;
    };
    EXPECT_EQ(extend(tpx3::TdcPacket(0b101, 0x2000)), running);
    // Behind the running ToA's low bits: the TDC time belongs to the next 2^32 period.
    EXPECT_EQ(extend(tpx3::TdcPacket(0b010, 0x0800)), running);
    EXPECT_EQ(metadata.tdcToas[0], (std::vector<std::uint64_t>{0x3'0000'2000ull << 4}));
    EXPECT_EQ(metadata.tdcToas[2], (std::vector<std::uint64_t>{0x3'0000'2000ull << 4}));
    EXPECT_EQ(metadata.tdcToas[1], (std::vector<std::uint64_t>{(0x3'0000'0800ull << 4) + (1ull << 36)}));
}

TEST(Extend, UnsupportedHeadersThrow) {
    dd::Metadata metadata;
    ExpectThrowWithMessage(
        [&] {
            dd::Intrinsics::Extend(rpc::HeaderMask{0x0F}, dp::detail::i64_wrapper{tpx3::PixelConfigPacket(1, 1)},
                                   LastToa{5}, metadata);
        },
        "Encountered Timepix3 packet with unsupported header CFG");
    ExpectThrowWithMessage(
        [&] {
            dd::Intrinsics::Extend(rpc::HeaderMask{0xF0}, dp::detail::i64_wrapper{tpx3::UnsupportedPacket(1)},
                                   LastToa{5}, metadata);
        },
        "Encountered Timepix3 packet with unsupported header UNKNOWN");
}

TEST(Extend, WideFormsAreTheScalarFormLaneByLane) {
    const std::uint64_t packets[4] = {tpx3::DdPacket(1, 2, 0xFFF0, 1), tpx3::TdcPacket(1, 0x20),
                                      tpx3::DdPacket(3, 4, 0x0010, 2), tpx3::TimePacket(0x5'0000)};
    const auto mask = rpc::HeaderMaskOf(packets[0], packets[1], packets[2], packets[3]);
    dd::Metadata scalarMd, wideMd, pairMd;
    std::uint64_t running = 0x2'FFF0;
    std::uint64_t expected[4];
    for (int k = 0; k < 4; ++k) {
        running = dd::Intrinsics::Extend(rpc::HeaderMaskOf(packets[k]), dp::detail::i64_wrapper{packets[k]},
                                         LastToa{running}, scalarMd)
                      .value;
        expected[k] = running;
    }
    dp::detail::m256i_wrapper four;
    for (int k = 0; k < 4; ++k) four.SetLane(k, packets[k]);
    const auto out4 = dd::Intrinsics::Extend(mask, four, LastToa{0x2'FFF0}, wideMd);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(out4.Lane(k), expected[k]) << k;
    EXPECT_EQ(wideMd.tdcToas, scalarMd.tdcToas);

    dp::detail::m128i_wrapper two;
    two.SetLane(0, packets[0]);
    two.SetLane(1, packets[1]);
    const auto out2 = dd::Intrinsics::Extend(mask, two, LastToa{0x2'FFF0}, pairMd);
    EXPECT_EQ(out2.Lane(0), expected[0]);
    EXPECT_EQ(out2.Lane(1), expected[1]);
    EXPECT_EQ(expected[0], 0x2'FFF0u);
    EXPECT_EQ(expected[2], 0x3'0010u);
    EXPECT_EQ(expected[3], 0x5'0000u);
}

TEST(DdToaTotLogic, FineToaFillsTheLowFourBits) {
    const auto bytes = tpx3::Stream({tpx3::DdPacket(9, 3, 0x0001, 5)});
    dd::Logic<dd::PacketPolicy> logic;
    logic.SetState(LastToa{1}, 0x10);
    const auto view = logic.ProcessTpx3Packets(Begin(bytes), End(bytes));
    ASSERT_EQ(view.size(), 1u);
    EXPECT_EQ(view.data()[0].Toa(), 0x15u);
}

TEST(DdToaTotLogic, ShutterStartComesFromTheFirstControlPacketOfAnyKind) {
    struct Case {
        std::vector<std::uint64_t> packets;
        std::uint64_t shutterStart;
    } cases[] = {
        {{tpx3::TimePacket(1), tpx3::DdPacket(1, 1, 1, 0)}, 16},
        {{tpx3::DdPacket(1, 1, 0x10, 0), tpx3::DdPacket(2, 1, 0x20, 0), tpx3::TdcPacket(4, 0x30)}, 0x300},
        {{tpx3::DdPacket(1, 1, 0x10, 0), tpx3::ResetPacket()}, 0xFFFF'FFFFull << 4},
    };
    for (const Case& c : cases) {
        const auto bytes = tpx3::Stream(c.packets);
        dd::Logic<dd::PacketPolicy> logic;
        const auto view = logic.ProcessTpx3Packets(Begin(bytes), End(bytes));
        EXPECT_EQ(view.shutterStart, c.shutterStart);
        EXPECT_EQ(logic.GetShutterStart(), c.shutterStart);
    }
}

TEST(DdToaTotLogic, BuffersWithoutControlPacketFailUntilOneArrives) {
    dd::Logic<dd::PacketPolicy> logic;
    const char* message = "Timpiex3 buffer is too short to contain a single packet";
    for (const auto& bytes : {tpx3::Stream({tpx3::DdPacket(1, 1, 1, 1), tpx3::DdPacket(2, 2, 2, 2)}),
                              std::vector<std::byte>{}, std::vector<std::byte>(5, std::byte{0xFF})}) {
        ExpectThrowWithMessage([&] { logic.ProcessTpx3Packets(Begin(bytes), End(bytes)); }, message);
        EXPECT_EQ(logic.GetShutterStart(), 0u);
    }
    // The next buffer is searched again.
    const auto good = tpx3::Stream({tpx3::DdPacket(1, 1, 0x120, 1), tpx3::TimePacket(0x100)});
    const auto view = logic.ProcessTpx3Packets(Begin(good), End(good));
    EXPECT_EQ(view.shutterStart, 0x1000u);
    ASSERT_EQ(view.size(), 1u);
    EXPECT_EQ(view.data()[0].Toa(), 0x1201u);
    // Once running, an empty buffer is simply empty.
    const std::vector<std::byte> empty;
    EXPECT_EQ(logic.ProcessTpx3Packets(Begin(empty), End(empty)).size(), 0u);
}

TEST(DdToaTotLogic, PacketsAheadOfTheFirstControlPacketAreExtendedFromTheShutterStart) {
    // The shutter opens at 0x5'0000 ticks; two hits that arrived just before it are sent
    // ahead of its time packet. Extended from 0 they would land near 2^64 (or, clamped, a
    // whole 0x10000 period off).
    const auto bytes = tpx3::Stream({tpx3::DdPacket(1, 2, 0x8123, 4), tpx3::DdPacket(3, 4, 0xFFF0, 1),
                                     tpx3::TimePacket(0x5'0000), tpx3::DdPacket(5, 6, 0x0003, 2)});
    for (bool vectors : {false, true}) {
        std::vector<vexo_test::ExpectedHit> hits;
        if (vectors) {
            dd::Logic<dd::VectorPolicy> logic;
            hits = HitsOf(logic.ProcessTpx3Packets(Begin(bytes), End(bytes)));
        } else {
            dd::Logic<dd::PacketPolicy> logic;
            hits = HitsOf(logic.ProcessTpx3Packets(Begin(bytes), End(bytes)));
        }
        const std::vector<vexo_test::ExpectedHit> expected{
            {1, 2, (0x4'8123ull << 4) | 4}, {3, 4, (0x4'FFF0ull << 4) | 1}, {5, 6, (0x5'0003ull << 4) | 2}};
        EXPECT_EQ(hits, expected) << (vectors ? "vectors" : "records");
    }
}

TEST(DdToaTotLogic, PixelConfigAndUnsupportedPacketsFailTheBuffer) {
    struct Case {
        std::uint64_t bad;
        const char* message;
    } cases[] = {{tpx3::PixelConfigPacket(1, 1), "Encountered Timepix3 packet with unsupported header CFG"},
                 {tpx3::UnsupportedPacket(1), "Encountered Timepix3 packet with unsupported header UNKNOWN"}};
    for (const Case& c : cases) {
        // In a group of four and as a lone tail packet.
        for (std::size_t position : {2u, 6u}) {
            std::vector<std::uint64_t> packets{tpx3::TimePacket(0x4'0000)};
            for (int i = 1; i < 7; ++i) packets.push_back(tpx3::DdPacket(i, i, 0x10 * i, 0));
            packets[position] = c.bad;
            const auto bytes = tpx3::Stream(packets);
            dd::Logic<dd::PacketPolicy> packetLogic;
            ExpectThrowWithMessage([&] { packetLogic.ProcessTpx3Packets(Begin(bytes), End(bytes)); }, c.message);
            dd::Logic<dd::VectorPolicy> vectorLogic;
            ExpectThrowWithMessage([&] { vectorLogic.ProcessTpx3Packets(Begin(bytes), End(bytes)); }, c.message);
            // The shutter start found before the failure stays.
            EXPECT_EQ(packetLogic.GetShutterStart(), 0x4'0000u << 4);
        }
    }
}

TEST(SequentialDecoders, PolicyHandlingOfEachPacketType) {
    const auto withControl = tpx3::Stream({tpx3::SeqToaTotPacket(1, 2, 0xFFFFF), tpx3::TimePacket(7),
                                           tpx3::SeqToaTotPacket(3, 4, 5), tpx3::TdcPacket(1, 9)});
    const auto seq = rpc::SeqToaTot::Logic<rpc::SeqToaTot::PacketPolicy>{}.ProcessTpx3Packets(Begin(withControl),
                                                                                              End(withControl));
    ASSERT_EQ(seq.size(), 2u);
    EXPECT_EQ(seq.data()[0].toa, 0xFFFFFu);  // raw, not extended
    EXPECT_EQ(seq.data()[1].address, 3u);
    const auto seqVec = rpc::SeqToaTot::Logic<rpc::SeqToaTot::VectorPolicy>{}.ProcessTpx3Packets(Begin(withControl),
                                                                                                 End(withControl));
    ASSERT_EQ(seqVec.size(), 2u);
    EXPECT_EQ(seqVec.vectors.toa[0], 0xFFFFFu);
    EXPECT_EQ(seqVec.vectors.tot[1], 4u);

    for (std::uint64_t bad : {tpx3::PixelConfigPacket(1, 1), tpx3::UnsupportedPacket(1)}) {
        const auto bytes = tpx3::Stream({tpx3::SeqItotEventPacket(1, 2, 3), bad, tpx3::SeqItotEventPacket(4, 5, 6)});
        ExpectThrowWithMessage(
            [&] { rpc::SeqToaTot::Logic<rpc::SeqToaTot::PacketPolicy>{}.ProcessTpx3Packets(Begin(bytes), End(bytes)); },
            "Header mask contains unsupported packet type!");
        ExpectThrowWithMessage(
            [&] {
                rpc::SeqItotEvent::Logic<rpc::SeqItotEvent::PacketPolicy>{}.ProcessTpx3Packets(Begin(bytes), End(bytes));
            },
            "Header mask contains unsupported packet type!");
        const auto vec = rpc::SeqItotEvent::Logic<rpc::SeqItotEvent::VectorPolicy>{}.ProcessTpx3Packets(Begin(bytes),
                                                                                                        End(bytes));
        ASSERT_EQ(vec.size(), 2u);
        EXPECT_EQ(vec.vectors.itot[1], 5u);
        EXPECT_EQ(vec.vectors.event[1], 6u);
    }

    const auto config = tpx3::Stream({tpx3::PixelConfigPacket(7, 0x3F), tpx3::DdPacket(1, 1, 1, 1),
                                      tpx3::UnsupportedPacket(2), tpx3::TimePacket(3), tpx3::PixelConfigPacket(8, 0x15)});
    const auto conf = rpc::Config::Logic<rpc::Config::VectorPolicy>{}.ProcessTpx3Packets(Begin(config), End(config));
    ASSERT_EQ(conf.size(), 2u);
    EXPECT_EQ(conf.address[0], 7u);
    EXPECT_EQ(conf.config[0], 0x3Fu);
    EXPECT_EQ(conf.address[1], 8u);
    EXPECT_EQ(conf.config[1], 0x15u);
}

// Every decoder, for lengths that are not whole packets and that straddle the group sizes:
// each whole packet is decoded once, the tail is ignored.
TEST(AllDecoders, LengthsThatAreNotWholePackets) {
    std::vector<std::uint64_t> packets{tpx3::TimePacket(0x2'0000)};
    for (std::uint32_t i = 1; i < 17; ++i) packets.push_back(tpx3::DdPacket(i, i, 0x100 * i, i & 15));
    const auto stream = tpx3::Stream(packets);
    for (std::size_t length : {7u, 10u, 11u, 13u, 47u, 95u, 100u, 6u, 12u, 24u, 30u, 96u}) {
        SCOPED_TRACE(length);
        const std::vector<std::byte> bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(length));
        const std::size_t dataPackets = length / 6 - 1;  // the first packet is the time packet
        const auto reference = DecodeOneByOne(bytes, 0x2'0000);

        dd::Logic<dd::PacketPolicy> ddp;
        const auto ddView = ddp.ProcessTpx3Packets(Begin(bytes), End(bytes));
        EXPECT_EQ(HitsOf(ddView), reference.hits);
        EXPECT_EQ(ddView.size(), dataPackets);
        dd::Logic<dd::VectorPolicy> ddv;
        EXPECT_EQ(HitsOf(ddv.ProcessTpx3Packets(Begin(bytes), End(bytes))), reference.hits);
        EXPECT_EQ(ddp.GetLastToa().Get(), reference.running);

        EXPECT_EQ(rpc::SeqToaTot::Logic<rpc::SeqToaTot::PacketPolicy>{}.ProcessTpx3Packets(Begin(bytes), End(bytes)).size(),
                  dataPackets);
        EXPECT_EQ(rpc::SeqToaTot::Logic<rpc::SeqToaTot::VectorPolicy>{}.ProcessTpx3Packets(Begin(bytes), End(bytes)).size(),
                  dataPackets);
        EXPECT_EQ(
            rpc::SeqItotEvent::Logic<rpc::SeqItotEvent::PacketPolicy>{}.ProcessTpx3Packets(Begin(bytes), End(bytes)).size(),
            dataPackets);
        EXPECT_EQ(
            rpc::SeqItotEvent::Logic<rpc::SeqItotEvent::VectorPolicy>{}.ProcessTpx3Packets(Begin(bytes), End(bytes)).size(),
            dataPackets);
        EXPECT_EQ(rpc::Config::Logic<rpc::Config::VectorPolicy>{}.ProcessTpx3Packets(Begin(bytes), End(bytes)).size(), 0u);
    }
}

// The decoder, started from `start`, gives what one-at-a-time extension gives.
void ExpectSameAsOneAtATime(const std::vector<std::uint64_t>& packets, std::uint64_t start) {
    const auto bytes = tpx3::Stream(packets);
    dd::Logic<dd::PacketPolicy> logic;
    logic.SetState(LastToa{start}, 16);
    const auto reference = DecodeOneByOne(bytes, start);
    EXPECT_EQ(HitsOf(logic.ProcessTpx3Packets(Begin(bytes), End(bytes))), reference.hits) << std::hex << start;
    EXPECT_EQ(logic.GetLastToa().Get(), reference.running);
}

// Runs of data packets whose coarse ToAs jump by the extremes of the window, wrap around
// 0xFFFF, and go backwards: the grouped decoder agrees with one-at-a-time extension.
TEST(DdToaTotLogic, WindowExtremesInsideGroupsOfDataPackets) {
    const std::uint32_t coarse[] = {0x0010, 0x8010, 0x000F, 0x7FFF, 0xFFFF, 0x0000, 0x7FFF,
                                    0xFFFF, 0x7FFF, 0x7FFE, 0x0100, 0x00FF, 0x8100, 0x0101};
    for (std::uint64_t start : {0x3'0000ull, 0x20000ull, 0x1'FFFF'0000ull, 0x8000ull}) {
        std::vector<std::uint64_t> packets{tpx3::TimePacket(static_cast<std::uint32_t>(start))};
        for (std::uint32_t c : coarse) packets.push_back(tpx3::DdPacket(c, 1, c, c & 15));
        packets.push_back(tpx3::TimePacket(static_cast<std::uint32_t>(start)));
        ExpectSameAsOneAtATime(packets, start);
    }
}

// Where a window passes 2^64 one-at-a-time extension keeps the packet's coarse ToA; groups
// of four data packets must do the same, not wrap around.
TEST(DdToaTotLogic, GroupsAgreeWithOneAtATimeAtTheTopOfTheTimeRange) {
    for (std::uint64_t start : {~0ull - 0xF, ~0ull - 0x7000, ~0ull - 0x1'0000}) {
        std::vector<std::uint64_t> packets;
        for (std::uint32_t k = 0; k < 9; ++k) {
            const std::uint32_t coarse = (static_cast<std::uint32_t>(start) - 0x10 * (k + 1)) & 0xFFFF;
            packets.push_back(tpx3::DdPacket(k, 1, coarse, k));
        }
        ExpectSameAsOneAtATime(packets, start);
    }
}

TEST(AllDecoders, ViewCanBeCreatedOnce) {
    const char* message = "View has already been created!";
    dd::PacketPolicy ddPackets(4);
    ddPackets.CreateView();
    ExpectThrowWithMessage([&] { ddPackets.CreateView(); }, message);
    dd::VectorPolicy ddVectors(4);
    ddVectors.CreateView();
    ExpectThrowWithMessage([&] { ddVectors.CreateView(); }, message);
    rpc::SeqToaTot::PacketPolicy seq(4);
    seq.CreateView();
    ExpectThrowWithMessage([&] { seq.CreateView(); }, message);
    rpc::Config::VectorPolicy config(4);
    config.CreateView();
    ExpectThrowWithMessage([&] { config.CreateView(); }, message);
}

// Generated shutters with known truth, cut like the device cuts them: records and vectors
// agree with each other and with the truth, TDCs and shutter start included.
TEST(DdToaTotLogic, GeneratedShuttersDecodeToTheirTruth) {
    for (std::uint64_t seed : {1u, 2u, 3u}) {
        vexo_test::StreamOptions options;
        options.seed = seed;
        options.fullBufferBytes = 6 * 1000 + (seed == 3 ? 6 : 0);
        options.shutterLengthTicks = 60'000;
        options.leadingHits = seed == 2 ? 40 : 0;
        options.shutterStartTicks = seed == 3 ? 0xFFFF'8000ull : 0x2345'0000ull;  // crosses 2^32
        options.tdcPerTick = 0.002;
        const auto shutter = vexo_test::GenerateShutter(options);
        ASSERT_GT(shutter.bufferSizes.size(), 3u);

        dd::Logic<dd::PacketPolicy> packets;
        dd::Logic<dd::VectorPolicy> vectors;
        std::vector<vexo_test::ExpectedHit> fromPackets, fromVectors;
        std::array<std::vector<std::uint64_t>, 3> tdcs;
        for (std::size_t i = 0; i < shutter.bufferSizes.size(); ++i) {
            const auto bytes = shutter.BufferBytes(i);
            const auto pv = packets.ProcessTpx3Packets(Begin(bytes), End(bytes));
            const auto vv = vectors.ProcessTpx3Packets(Begin(bytes), End(bytes));
            EXPECT_EQ(pv.shutterStart, shutter.shutterStart);
            EXPECT_EQ(vv.shutterStart, shutter.shutterStart);
            EXPECT_EQ(pv.tdcToas, vv.tdcToas);
            EXPECT_FALSE(pv.isLast);
            const auto a = HitsOf(pv), b = HitsOf(vv);
            fromPackets.insert(fromPackets.end(), a.begin(), a.end());
            fromVectors.insert(fromVectors.end(), b.begin(), b.end());
            for (int k = 0; k < 3; ++k) tdcs[k].insert(tdcs[k].end(), pv.tdcToas[k].begin(), pv.tdcToas[k].end());
        }
        EXPECT_EQ(fromPackets, shutter.hits) << "seed " << seed;
        EXPECT_EQ(fromVectors, shutter.hits) << "seed " << seed;
        EXPECT_EQ(tdcs, shutter.tdcToas) << "seed " << seed;
        EXPECT_FALSE(shutter.tdcToas[0].empty());
    }
}

// The pipeline goes through each buffer serially without writing its packets
// (PrepareTpx3Packets) and writes them later, chunk by chunk, on any thread (DecodePackets,
// DecodeSortedPackets); on few threads, the serial pass writes them itself, sorted chunk by
// chunk (ProcessSortedTpx3Packets). All must give exactly what the one-pass decoder gives,
// sorted or not, with the same TDC times and the same decoder state after every buffer.
TEST(PreparedDecode, MatchesTheOnePassDecoderBufferByBuffer) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::byte>> buffers;
    };
    auto generated = [](vexo_test::StreamOptions o) {
        const auto g = vexo_test::GenerateShutter(o);
        std::vector<std::vector<std::byte>> buffers;
        for (std::size_t i = 0; i < g.bufferSizes.size(); ++i) buffers.push_back(g.BufferBytes(i));
        return buffers;
    };
    std::vector<Case> cases;
    {
        // Buffers of several sort chunks, hits ahead of the first control packet, TDCs.
        vexo_test::StreamOptions o;
        o.seed = 11;
        o.hitsPerTick = 2.0;
        o.shutterLengthTicks = 60'000;
        o.leadingHits = 50;
        o.tdcPerTick = 0.01;
        o.fullBufferBytes = 6 * 40'000;
        cases.push_back({"several chunks a buffer", generated(o)});
        // Disorder wider than a chunk: the sort falls back to the whole block.
        o.seed = 12;
        o.shutterLengthTicks = 20'000;
        o.maxDisorderTicks = 4'000;
        cases.push_back({"disorder beyond a chunk", generated(o)});
        // A buffer larger than the caches, whose sorted packets are written past them.
        o.seed = 13;
        o.shutterLengthTicks = 60'000;
        o.maxDisorderTicks = 64;
        o.fullBufferBytes = 6 * 300'000;
        cases.push_back({"a buffer larger than the caches", generated(o)});
    }
    {
        // A reset in the middle takes the running ToA to time zero, where every packet takes
        // the checked path; time packets move it again.
        std::vector<std::uint64_t> packets{tpx3::TimePacket(0x100)};
        for (std::uint32_t i = 0; i < 30'000; ++i) {
            packets.push_back(tpx3::DdPacket(i & 0xFFFF, i % 1000, (0x100 + i / 3 - (i % 7) * 5) & 0xFFFF, i & 15));
            if (i == 17'000) packets.push_back(tpx3::ResetPacket());
            if (i % 4000 == 2000) packets.push_back(tpx3::TdcPacket(5, i));
            if (i == 25'000) packets.push_back(tpx3::TimePacket(0x9000'0000));
        }
        const auto bytes = tpx3::Stream(packets);
        const std::size_t half = bytes.size() / 12 * 6;
        cases.push_back({"reset and time packets",
                         {std::vector<std::byte>(bytes.begin(), bytes.begin() + std::ptrdiff_t(half)),
                          std::vector<std::byte>(bytes.begin() + std::ptrdiff_t(half), bytes.end())}});
    }

    auto same = [](const dd::Packet* a, const dd::Packet* b, std::size_t n) {
        return n == 0 || std::memcmp(a, b, n * sizeof(dd::Packet)) == 0;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dd::Logic<dd::PacketPolicy> onePass, prepared, preparedUnsorted, sortedOnePass;
        for (std::size_t i = 0; i < c.buffers.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& bytes = c.buffers[i];
            auto expected = onePass.ProcessTpx3Packets(Begin(bytes), End(bytes));
            const std::vector<dd::Packet> unsorted(expected.begin(), expected.end());
            std::stable_sort(expected.begin(), expected.end(),
                             [](const dd::Packet& a, const dd::Packet& b) { return a.toa < b.toa; });

            dd::PacketView view, plain;
            const std::uint64_t running = prepared.PrepareTpx3Packets(Begin(bytes), End(bytes), view);
            const std::uint64_t plainRunning = preparedUnsorted.PrepareTpx3Packets(Begin(bytes), End(bytes), plain);
            EXPECT_EQ(running, plainRunning);
            // The serial pass alone already carries the decoder to the next buffer.
            EXPECT_EQ(prepared.GetLastToa(), onePass.GetLastToa());
            EXPECT_EQ(prepared.GetShutterStart(), onePass.GetShutterStart());
            EXPECT_EQ(view.count, expected.count);
            EXPECT_EQ(view.shutterStart, expected.shutterStart);
            EXPECT_EQ(view.tdcToas, expected.tdcToas);

            const std::size_t n = Tpx3Pipeline::DecodeSortedPackets(
                bytes.data(), bytes.size(), running, std::span<dd::Packet>(view.data(), view.packets.capacity()));
            ASSERT_EQ(n, expected.count);
            EXPECT_TRUE(same(view.data(), expected.data(), n));
            const std::size_t m = dd::DecodePackets(bytes.data(), bytes.size(), plainRunning,
                                                    std::span<dd::Packet>(plain.data(), plain.packets.capacity()), 1000,
                                                    [](const dd::Packet*, std::size_t) {});
            ASSERT_EQ(m, unsorted.size());
            EXPECT_TRUE(same(plain.data(), unsorted.data(), m));

            const auto sorted = Tpx3Pipeline::ProcessSortedTpx3Packets(sortedOnePass, Begin(bytes), End(bytes));
            EXPECT_EQ(sortedOnePass.GetLastToa(), onePass.GetLastToa());
            EXPECT_EQ(sortedOnePass.GetShutterStart(), onePass.GetShutterStart());
            EXPECT_EQ(sorted.shutterStart, expected.shutterStart);
            EXPECT_EQ(sorted.tdcToas, expected.tdcToas);
            ASSERT_EQ(sorted.count, expected.count);
            EXPECT_TRUE(same(sorted.data(), expected.data(), sorted.count));
        }
    }
}

TEST(PreparedDecode, RefusesAnArrayTooSmallForTheBuffer) {
    const auto bytes = tpx3::Stream({tpx3::TimePacket(1), tpx3::DdPacket(1, 1, 1, 0), tpx3::DdPacket(2, 1, 2, 0)});
    std::vector<dd::Packet> out(2);
    EXPECT_THROW(Tpx3Pipeline::DecodeSortedPackets(bytes.data(), bytes.size(), 0x10, out), std::length_error);
}

TEST(Arena, NeverHandsOutALiveBlockAndGrowsOnlyWithUse) {
    rpc::Arena arena(1000, std::size_t{1} << 20);
    EXPECT_EQ(arena.BytesInUse(), 0u);
    std::byte* a = arena.Allocate(400);
    std::byte* b = arena.Allocate(400);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(arena.Allocate(201), nullptr);  // over the capacity
    std::memset(a, 0xAA, 400);
    std::memset(b, 0xBB, 400);
    for (int i = 0; i < 400; ++i) ASSERT_EQ(a[i], std::byte{0xAA});  // disjoint blocks
    EXPECT_EQ(arena.BytesInUse(), 800u);
    arena.Deallocate(a, 400);
    // A released block may come back, but never one still in use.
    std::byte* c = arena.Allocate(300);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, b);
    EXPECT_EQ(c, a);
    arena.Deallocate(b, 400);
    arena.Deallocate(c, 300);
    EXPECT_EQ(arena.BytesInUse(), 0u);
    EXPECT_EQ(arena.BlocksInUse(), 0u);

    // Released blocks are kept only up to the cache limit.
    rpc::Arena small(std::size_t{1} << 30, std::size_t{1} << 20);
    std::vector<std::byte*> blocks;
    for (int i = 0; i < 8; ++i) blocks.push_back(small.Allocate(std::size_t{300} << 10));
    std::byte* held = small.Allocate(16);
    for (std::byte* block : blocks) small.Deallocate(block, std::size_t{300} << 10);
    EXPECT_LE(small.BytesCached(), std::size_t{1} << 20);
    EXPECT_GT(small.BytesCached(), std::size_t{2} * (std::size_t{300} << 10));
    // Once nothing is in use, only a couple of blocks stay for the next acquisition.
    small.Deallocate(held, 16);
    EXPECT_LE(small.BytesCached(), std::size_t{2} * (std::size_t{384} << 10));

    // The process-wide arena reserves nothing up front and serves Packet arrays.
    auto& shared = rpc::ArenaAllocatorSingleton::GetInstance();
    EXPECT_EQ(shared.Capacity(), 3'200'000'000u);
    const std::size_t before = shared.BytesInUse();
    auto* packets = new dd::Packet[1000];
    EXPECT_GE(shared.BytesInUse(), before + 16000);
    packets[999].SetToa(7);
    EXPECT_EQ(packets[999].Toa(), 7u);
    delete[] packets;
    EXPECT_EQ(shared.BytesInUse(), before);
}

// Kept warm (a device is open), the arena keeps the blocks of its busiest moment between
// bursts, beyond its cache limit, so the next burst maps nothing new; once the last handle
// goes it holds what an idle arena holds.
TEST(Arena, AWarmArenaKeepsItsWorkingSetBetweenBursts) {
    constexpr std::size_t kBlock = std::size_t{300} << 10;
    constexpr std::size_t kRaw = std::size_t{320} << 10;  // with the arena's header and rounding
    rpc::Arena arena(std::size_t{1} << 30, std::size_t{1} << 20);
    std::optional<rpc::Arena::WarmHandle> warm;
    warm.emplace(arena);
    auto burst = [&] {
        std::set<std::byte*> blocks;
        for (int i = 0; i < 8; ++i) blocks.insert(arena.Allocate(kBlock));
        for (std::byte* b : blocks) arena.Deallocate(b, kBlock);
        return blocks;
    };
    const auto first = burst();
    EXPECT_EQ(arena.BlocksInUse(), 0u);
    EXPECT_EQ(arena.BytesCached(), 8 * kRaw);
    EXPECT_EQ(arena.PeakBytesInUse(), 8 * kRaw);
    EXPECT_EQ(burst(), first) << "the second burst did not reuse the first one's blocks";
    // A second holder keeps it warm when the first lets go.
    std::optional<rpc::Arena::WarmHandle> other;
    other.emplace(arena);
    warm.reset();
    EXPECT_EQ(arena.BytesCached(), 8 * kRaw);
    other.reset();
    EXPECT_LE(arena.BytesCached(), 2 * kRaw);
    // Cold again: released blocks beyond the cache limit go back at once.
    for (std::byte* b : [&] {
             std::vector<std::byte*> v;
             for (int i = 0; i < 8; ++i) v.push_back(arena.Allocate(kBlock));
             return v;
         }())
        arena.Deallocate(b, kBlock);
    EXPECT_LE(arena.BytesCached(), std::size_t{1} << 20);
}

// Two block sizes, as two modes' arrays, and their sizes in the arena (header and rounding).
constexpr std::size_t kOld = std::size_t{300} << 10, kOldRaw = std::size_t{320} << 10;
constexpr std::size_t kNew = std::size_t{700} << 10, kNewRaw = std::size_t{704} << 10;

// Three blocks of the old size, taken at once and released: the cache holds them.
void CacheOldBlocks(rpc::Arena& arena) {
    std::vector<std::byte*> old;
    for (int i = 0; i < 3; ++i) old.push_back(arena.Allocate(kOld));
    for (std::byte* b : old) arena.Deallocate(b, kOld);
    ASSERT_EQ(arena.BytesCached(), 3 * kOldRaw);
}

// A full warm cache makes way for the block just released: blocks of a size the work no longer
// asks for (another mode's arrays) leave first, so the sizes in use stay warm.
TEST(Arena, AFullCacheKeepsTheSizesInUse) {
    // Warm, with a cache of at most 1 MB (the most in use so far is below it).
    rpc::Arena arena(std::size_t{1} << 30, std::size_t{1} << 20);
    const rpc::Arena::WarmHandle warm(arena);
    ASSERT_NO_FATAL_FAILURE(CacheOldBlocks(arena));
    // The new size fits none of the cached blocks. Released, it stays, and the two
    // longest-cached blocks make room for it.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::byte* block = arena.Allocate(kNew);
        ASSERT_NE(block, nullptr);
        if (round > 0) {
            EXPECT_EQ(arena.BytesCached(), kOldRaw) << "the new size was not served from the cache";
        }
        arena.Deallocate(block, kNew);
        EXPECT_EQ(arena.BytesCached(), kOldRaw + kNewRaw);
    }
    // The old size still finds the one block of its own that is left.
    std::byte* small = arena.Allocate(kOld);
    EXPECT_EQ(arena.BytesCached(), kNewRaw);
    arena.Deallocate(small, kOld);
}

// Cached blocks that the work stops taking (another mode's sizes) leave a warm arena after
// kStaleAfterAllocations allocations, even when the cache has room for them; a block that the
// work keeps taking stays however long it runs.
TEST(Arena, AWarmArenaLetsGoOfTheBlocksTheWorkStoppedTaking) {
    // A cache limit far above what is used: only ageing lets blocks go.
    rpc::Arena arena(std::size_t{1} << 30, std::size_t{64} << 20);
    const rpc::Arena::WarmHandle warm(arena);
    ASSERT_NO_FATAL_FAILURE(CacheOldBlocks(arena));

    std::byte* const steady = arena.Allocate(kNew);
    ASSERT_NE(steady, nullptr);
    arena.Deallocate(steady, kNew);
    auto cycle = [&](std::uint64_t times) {
        for (std::uint64_t i = 0; i < times; ++i) {
            std::byte* b = arena.Allocate(kNew);
            EXPECT_EQ(b, steady) << "the block in use left the cache";
            arena.Deallocate(b, kNew);
        }
    };
    // Four allocations so far (three old, one new): the old blocks are not stale yet.
    cycle(rpc::Arena::kStaleAfterAllocations - 4);
    EXPECT_EQ(arena.BytesCached(), 3 * kOldRaw + kNewRaw);
    cycle(8);
    EXPECT_EQ(arena.BytesCached(), kNewRaw) << "blocks no allocation took stayed cached";
}

// Decoded columns of a buffer's size come from the pool of decoded arrays, as the Packet arrays
// do, and go back to it whatever size they grew through; small ones stay on the heap.
TEST(Arena, LargeColumnsComeFromThePoolAndGoBack) {
    auto& shared = rpc::ArenaAllocatorSingleton::GetInstance();
    const std::size_t before = shared.BytesInUse();
    {
        rpc::Column<std::uint32_t> small(1000);
        EXPECT_EQ(shared.BytesInUse(), before);
        rpc::Column<std::uint64_t> large(645'120);
        EXPECT_EQ(shared.BytesInUse(), before + 645'120 * 8);
        large.front() = 1;
        large.back() = 7;
        EXPECT_EQ(large.front() + large.back(), 8u);
        // Grown one element at a time: from the heap to the pool on the way.
        rpc::Column<std::uint32_t> grown;
        for (std::uint32_t i = 0; i < 200'000; ++i) grown.push_back(i);
        EXPECT_EQ(grown[199'999], 199'999u);
        EXPECT_GE(shared.BytesInUse(), before + 645'120 * 8 + 200'000 * 4);
    }
    EXPECT_EQ(shared.BytesInUse(), before);
    // 4 GB is more than the pool may have in use at once.
    EXPECT_THROW(rpc::Column<std::uint64_t>(500'000'000), std::bad_alloc);
    EXPECT_EQ(shared.BytesInUse(), before);
}

// The stream's buffers come from their own warm pool, with the packet headroom in front.
TEST(Arena, PooledPacketBuffersKeepTheirHeadroomAndComeBack) {
    constexpr std::size_t kTransfer = 3'870'720;
    auto& pool = vexo::PacketBufferArena();
    const std::size_t before = pool.BytesInUse();
    std::byte* data = vexo::AllocatePooledWithHeadroom(kTransfer);
    ASSERT_NE(data, nullptr);
    std::memset(data - vexo::kPacketBufferHeadroom, 0x5A, vexo::kPacketBufferHeadroom + kTransfer);
    vexo::FreePooledWithHeadroom(data);
    vexo::FreePooledWithHeadroom(nullptr);
    EXPECT_EQ(pool.BytesInUse(), before);
}

TEST(Arena, RefusesAnArrayBeyondItsCapacityWithBadAlloc) {
    // 3.2 GB of packets is more than the arena may have in use at once.
    EXPECT_THROW(dd::PacketArray(200'000'001), std::bad_alloc);
    EXPECT_EQ(rpc::ArenaAllocatorSingleton::GetInstance().BlocksInUse(), 0u);
}

// The mappings of [first, last) with their huge-page advice, as the kernel reports them.
std::vector<std::pair<std::uintptr_t, bool>> AdviceIn(std::uintptr_t first, std::uintptr_t last) {
    std::vector<std::pair<std::uintptr_t, bool>> out;
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    std::uintptr_t start = 0, end = 0;
    while (std::getline(smaps, line)) {
        unsigned long a = 0, b = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &a, &b) == 2) {
            start = std::max<std::uintptr_t>(a, first);
            end = b;
        } else if (line.rfind("VmFlags:", 0) == 0 && start < last && end > first) {
            out.emplace_back(start, line.find(" hg") != std::string::npos);
        }
    }
    return out;
}

TEST(HugePages, AdviceCoversOnlyTheWholeHugePagesInsideTheRange) {
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    // Six huge pages of address space, aligned.
    void* map = ::mmap(nullptr, 7 * kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    const auto aligned = (reinterpret_cast<std::uintptr_t>(map) + kHuge - 1) & ~(kHuge - 1);
    auto* base = reinterpret_cast<std::byte*>(aligned);
    ASSERT_EQ(::munmap(base + 6 * kHuge, reinterpret_cast<std::byte*>(map) + 7 * kHuge - (base + 6 * kHuge)), 0);
    if (aligned != reinterpret_cast<std::uintptr_t>(map)) ::munmap(map, aligned - reinterpret_cast<std::uintptr_t>(map));
    if (::madvise(base, 6 * kHuge, MADV_HUGEPAGE) != 0) {
        ::munmap(base, 6 * kHuge);
        GTEST_SKIP() << "no transparent huge pages on this system";
    }
    // Marked as not wanting huge pages, so that it stays apart from neighbouring mappings.
    ASSERT_EQ(::madvise(base, 6 * kHuge, MADV_NOHUGEPAGE), 0);

    // A range that starts and ends inside huge pages: only the three whole ones between.
    rpc::AdviseHugePages(base + 4096, 4 * kHuge + 100);
    // One smaller than a huge page, or holding none whole: nothing.
    rpc::AdviseHugePages(base + 5 * kHuge, kHuge - 1);
    rpc::AdviseHugePages(base + 5 * kHuge + 4096, kHuge);

    const auto maps = AdviceIn(aligned, aligned + 6 * kHuge);
    std::vector<std::pair<std::uintptr_t, bool>> expected{
        {aligned, false}, {aligned + kHuge, true}, {aligned + 4 * kHuge, false}};
    EXPECT_EQ(maps, expected);
    ::munmap(base, 6 * kHuge);
}

}  // namespace

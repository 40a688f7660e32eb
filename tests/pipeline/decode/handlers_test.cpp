/*
 * Runs the decoding handlers on hand-built and generated packet streams and checks what their
 * callbacks are given. Each OnData call decodes one buffer and, if that succeeds, calls back with
 * a view of the result, which the tests copy or check inside the callback. The data-driven
 * handlers also carry the shutter start from buffer to buffer until one shorter than a full
 * transfer ends the shutter, so the order of calls matters. Their fixture runs each case for both
 * layouts and checks that buffers are freed. The rest covers the sequential and frame handlers,
 * unsupported views and the factories.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "packet_encoders.hpp"
#include "stream_generator.hpp"
#include "test_buffers.hpp"
#include "tpx3_dd_toa_tot_handlers.hpp"
#include "tpx3_sequential_handlers.hpp"
#include "tpx_frame_handler.hpp"
#include "vexo/acquisition_tpx3.h"
#include "vexo_pipeline/data_factories.hpp"
#include "vexo_sdkcpp/acquisition.hpp"
#include "vexo_sdkcpp/exceptions.hpp"

namespace {

namespace tpx3 = vexo_test::tpx3;
using vexo_pipeline::DataCallback;
using vexo_sdkcpp::IAcquisitionData;
using vexo_sdkcpp::exception::UnsupportedInterface;

// What one callback saw, copied out while the delivery was valid.
struct Delivery {
    // Kept for comparing addresses only; the memory behind it may be gone once the callback has
    // returned.
    const void* raw = nullptr;
    std::size_t rawSize = 0;
    std::vector<toa_tot_struct> records;
    std::uint64_t shutterStart = 0;
    std::array<std::vector<std::uint64_t>, 3> tdcs;
};

Delivery CopyRecords(IAcquisitionData& data) {
    Delivery d;
    std::tie(d.raw, d.rawSize) = data.GetRawContent();
    auto& packets = data.GetTpx3AcqPktDataImpl();
    // The view hands out an untyped pointer; the cast holds only for modes whose records are
    // toa_tot_struct, which is why the itot tests cast to another type.
    const auto* first = static_cast<const toa_tot_struct*>(packets.GetTpx3Packets());
    d.records.assign(first, first + packets.GetTpx3PacketCount());
    d.shutterStart = data.GetShutterMdImpl().GetShutterRisingTimeTicks();
    for (int i = 0; i < 3; ++i) {
        const auto* toas = data.GetTdcMdImpl().GetTdcToas(i);
        d.tdcs[i].assign(toas, toas + data.GetTdcMdImpl().GetTdcToasCount(i));
    }
    return d;
}

// Rebuilds records from the three columns, so that both layouts can be compared with the same
// expected values. Index i in each column belongs to the same hit.
Delivery CopyVectors(IAcquisitionData& data) {
    Delivery d;
    std::tie(d.raw, d.rawSize) = data.GetRawContent();
    auto& v = data.GetTpx3AcqVecDataImpl();
    // The element types must match the handler's columns exactly, since the getters return void
    // pointers and a wrong width would read shifted values without any compile error.
    const auto* address = static_cast<const std::uint32_t*>(v.GetTpx3PixelAddressVector());
    const auto* tot = static_cast<const std::uint16_t*>(v.GetTpx3TotVector());
    const auto* toa = static_cast<const std::uint64_t*>(v.GetTpx3ToaVector());
    for (std::size_t i = 0; i < v.GetTpx3VectorLength(); ++i) d.records.push_back({address[i], tot[i], toa[i]});
    d.shutterStart = data.GetShutterMdImpl().GetShutterRisingTimeTicks();
    for (int i = 0; i < 3; ++i) {
        const auto* toas = data.GetTdcMdImpl().GetTdcToas(i);
        d.tdcs[i].assign(toas, toas + data.GetTdcMdImpl().GetTdcToasCount(i));
    }
    return d;
}

// Joins the hits of several buffers in delivery order, so a change of order across buffers fails
// the comparison as well.
std::vector<vexo_test::ExpectedHit> Hits(const std::vector<Delivery>& deliveries) {
    std::vector<vexo_test::ExpectedHit> hits;
    for (const auto& d : deliveries)
        for (const auto& r : d.records) hits.push_back({r.address, r.tot, r.toa});
    return hits;
}

// Both data-driven handlers, built through the factory, run the same cases.
struct DdMode {
    const char* name;
    // A function pointer drops the factory's default argument, so callers have to pass the
    // transfer size themselves.
    std::shared_ptr<vexo_pipeline::ITpx3DataHandler> (*create)(DataCallback, int);
    // Has to fit the layout that create produces: the wrong copier would ask for a view the
    // handler refuses.
    Delivery (*copy)(IAcquisitionData&);
};
const DdMode kDdModes[] = {{"records", &vexo_pipeline::Tpx3DataFactory::CreateTpx3DdToaTotHandler, &CopyRecords},
                           {"vectors", &vexo_pipeline::Tpx3DataFactory::CreateTpx3DdToaTotVecHandler, &CopyVectors}};

class DdHandlers : public ::testing::TestWithParam<DdMode> {
protected:
    void SetUp() override { vexo_test::ResetBufferCounts(); }
    void TearDown() override {
        // By now the handlers, which are locals of the test body, are destroyed, so a live buffer
        // here is a leak. This also covers the cases in which decoding or the callback threw.
        const auto counts = vexo_test::GetBufferCounts();
        EXPECT_EQ(counts.Live(), 0u);
        EXPECT_EQ(counts.badFrees, 0u);
    }

    std::shared_ptr<vexo_pipeline::ITpx3DataHandler> Make(int fullTransferBytes = vexo_pipeline::kTpx3FullTransferBytes) {
        const DdMode mode = GetParam();
        // The mode is captured by value because the local ends with this function, while the
        // handler keeps the callback. Copying happens inside the callback, during the delivery.
        return mode.create([this, mode](IAcquisitionData& data) { deliveries.push_back(mode.copy(data)); },
                           fullTransferBytes);
    }

    std::vector<Delivery> deliveries;
};

// Builds one time packet followed by as many hits as fit, at 6 bytes per packet: 60 bytes hold the
// time packet and nine hits. The length should be at least 6, or the final resize would cut into
// the time packet.
std::vector<std::byte> BufferOfLength(std::size_t length, std::uint32_t start) {
    std::vector<std::byte> bytes = tpx3::Stream({tpx3::TimePacket(start)});
    // The modulo keeps the coarse times within 64 ticks of the start, however long the buffer is.
    for (std::uint32_t i = 0; bytes.size() + 6 <= length; ++i) tpx3::Append(bytes, tpx3::DdPacket(i, 1, start + i % 64, 0));
    bytes.resize(length, std::byte{0});
    return bytes;
}

// A shutter whose first buffer is followed by a buffer of the given size: the second
// buffer's shutter start shows whether the first one ended the shutter.
TEST_P(DdHandlers, LastBufferIsOneShorterThanTheStreamsFullTransfer) {
    struct Case {
        int fullTransferBytes;
        std::size_t firstLength;
        bool last;
    } cases[] = {
        {vexo_pipeline::kTpx3FullTransferBytes, 3'870'720, false},
        {vexo_pipeline::kTpx3FullTransferBytes, 3'870'714, true},
        {vexo_pipeline::kTpx3FullTransferBytes, 6, true},
        {vexo_pipeline::kTpx3FullTransferBytes, 6000, true},
        // A stream with another endpoint geometry fills smaller transfers.
        {6000, 6000, false},
        {6000, 5994, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fullTransferBytes << " / " << c.firstLength);
        deliveries.clear();
        auto handler = Make(c.fullTransferBytes);
        // A time packet of 0x1000 gives a shutter start of 0x10000, as times are shifted left by
        // four bits.
        const auto first = BufferOfLength(c.firstLength, 0x1000);
        handler->OnData(vexo_test::MakeBuffer(first), static_cast<int>(first.size()));
        // Carries its own time packet in every case. It sets a new start of 0x90000 only if the
        // first buffer ended the shutter; otherwise the running shutter keeps 0x10000.
        const auto second = tpx3::Stream({tpx3::TimePacket(0x9000), tpx3::DdPacket(1, 1, 0x9001, 0)});
        handler->OnData(vexo_test::MakeBuffer(second), static_cast<int>(second.size()));
        ASSERT_EQ(deliveries.size(), 2u);
        EXPECT_EQ(deliveries[0].shutterStart, 0x10000u);
        EXPECT_EQ(deliveries[1].shutterStart, c.last ? 0x90000u : 0x10000u);
    }
    // An empty buffer from a running decoder is a last buffer too, and still delivered.
    deliveries.clear();
    auto handler = Make(60);
    // Exactly 60 bytes is a full transfer for this handler, so the shutter is still running when
    // the empty buffer arrives.
    const auto first = BufferOfLength(60, 0x1000);
    handler->OnData(vexo_test::MakeBuffer(first), 60);
    handler->OnData(vexo_test::MakeBuffer({}), 0);
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_TRUE(deliveries[1].records.empty());
    EXPECT_EQ(deliveries[1].rawSize, 0u);
    const auto next = tpx3::Stream({tpx3::TimePacket(0x7000)});
    handler->OnData(vexo_test::MakeBuffer(next), 6);
    // The start of 0x70000 shows that the empty buffer ended the shutter; had it not, 0x10000
    // would still be reported.
    EXPECT_EQ(deliveries.back().shutterStart, 0x70000u);
}

// Two generated shutters back to back, cut like the device cuts them: each callback carries
// its shutter's start, the records equal the truth, and the second shutter is extended from
// its own start after the first one's last buffer.
TEST_P(DdHandlers, ConsecutiveShuttersDecodeToTheirTruth) {
    vexo_test::StreamOptions a;
    a.seed = 11;
    // 2000 packets per full buffer. The handler below gets the same size, since it has to
    // recognise the generator's last, shorter buffer.
    a.fullBufferBytes = 6 * 2000;
    a.shutterLengthTicks = 50'000;
    a.shutterStartTicks = 0x4000'0000;
    vexo_test::StreamOptions b = a;
    b.seed = 12;
    // Also lies below the first shutter's start, so times still extended from the first one would
    // not match the truth.
    b.shutterStartTicks = 0x0000'1000;  // the device's clock was reset in between
    b.leadingHits = 30;
    const auto first = vexo_test::GenerateShutter(a);
    const auto second = vexo_test::GenerateShutter(b);
    auto handler = Make(static_cast<int>(a.fullBufferBytes));
    // Number of deliveries that belong to the first shutter. Zero means not set yet, which works
    // because the first shutter delivers at least one buffer.
    std::size_t split = 0;
    for (const auto* shutter : {&first, &second}) {
        auto buffers = shutter->MakeBuffers();
        for (std::size_t i = 0; i < buffers.size(); ++i) {
            // Read before the move empties the element; the delivery must show this same address,
            // not that of a copy.
            const std::byte* raw = buffers[i].get();
            handler->OnData(std::move(buffers[i]), static_cast<int>(shutter->bufferSizes[i]));
            EXPECT_EQ(deliveries.back().raw, raw);
            EXPECT_EQ(deliveries.back().rawSize, shutter->bufferSizes[i]);
            EXPECT_EQ(deliveries.back().shutterStart, shutter->shutterStart);
        }
        if (split == 0) split = deliveries.size();
    }
    const std::vector<Delivery> one(deliveries.begin(), deliveries.begin() + static_cast<std::ptrdiff_t>(split));
    const std::vector<Delivery> two(deliveries.begin() + static_cast<std::ptrdiff_t>(split), deliveries.end());
    EXPECT_EQ(Hits(one), first.hits);
    EXPECT_EQ(Hits(two), second.hits);
    std::array<std::vector<std::uint64_t>, 3> tdcs;
    // TDC stamps are delivered per buffer, so those of each of the three inputs are appended in
    // delivery order to rebuild the shutter's full lists.
    for (const auto& d : one)
        for (int k = 0; k < 3; ++k) tdcs[k].insert(tdcs[k].end(), d.tdcs[k].begin(), d.tdcs[k].end());
    EXPECT_EQ(tdcs, first.tdcToas);
}

// A buffer that fails to decode is not delivered. Whether it ended the shutter depends on its
// size alone: a failed full buffer leaves the shutter running, a failed last buffer still ends
// it, so the next shutter finds its own start instead of going on on the failed one's time line.
TEST_P(DdHandlers, DecodeFailureSkipsTheCallbackAndEndsTheShutterOnlyWhenLast) {
    struct Case {
        const char* name;
        std::size_t badLength;
        std::vector<std::byte> next;
        std::uint64_t shutterStart;
        std::uint64_t toa;
    };
    // The first case sends no time packet: its hit at 0x2002 can only be placed on the shutter
    // that is still running from 0x20000. The second brings a new time packet, and its start is
    // taken only if the failed 12-byte buffer ended the old shutter.
    const Case cases[] = {
        {"failed full buffer", 60, tpx3::Stream({tpx3::DdPacket(2, 2, 0x2002, 0)}), 0x20000u, 0x2002u << 4},
        {"failed last buffer", 12, tpx3::Stream({tpx3::TimePacket(0x5000), tpx3::DdPacket(2, 2, 0x5001, 0)}),
         0x50000u, 0x5001u << 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        deliveries.clear();
        auto handler = Make(60);
        // A full buffer, so the shutter is running with a known start before the failure.
        const auto good = BufferOfLength(60, 0x2000);
        handler->OnData(vexo_test::MakeBuffer(good), 60);
        // The valid hit comes first, so the decoder has already produced something when it meets
        // the refused packet; none of it may reach the callback.
        auto bad = tpx3::Stream({tpx3::DdPacket(1, 1, 0x2001, 0), tpx3::PixelConfigPacket(1, 1)});
        // Two packets are 12 bytes already; for the full-buffer case the rest is filled with zeros
        // up to 60.
        bad.resize(c.badLength, std::byte{0});
        EXPECT_THROW(handler->OnData(vexo_test::MakeBuffer(bad), static_cast<int>(bad.size())), std::runtime_error);
        // Still only the good buffer's delivery.
        ASSERT_EQ(deliveries.size(), 1u);
        handler->OnData(vexo_test::MakeBuffer(c.next), static_cast<int>(c.next.size()));
        ASSERT_EQ(deliveries.size(), 2u);
        // Checked together with the hit's time, because both depend on which shutter the handler
        // believes it is in.
        EXPECT_EQ(deliveries[1].shutterStart, c.shutterStart);
        ASSERT_EQ(deliveries[1].records.size(), 1u);
        EXPECT_EQ(deliveries[1].records[0].toa, c.toa);
    }
}

TEST_P(DdHandlers, CallbackFailuresPropagateAfterTheViewIsReleased) {
    // Calls the factory directly, since Make() would install the recording callback. That the
    // buffer is released despite the exception is checked by the fixture's TearDown.
    auto throwing = GetParam().create([](IAcquisitionData&) { throw std::runtime_error("user failed"); },
                                      vexo_pipeline::kTpx3FullTransferBytes);
    const auto bytes = BufferOfLength(24, 0x100);
    EXPECT_THROW(throwing->OnData(vexo_test::MakeBuffer(bytes), 24), std::runtime_error);
    // An empty callback is accepted at creation and fails only when the handler calls it.
    auto empty = GetParam().create(DataCallback{}, vexo_pipeline::kTpx3FullTransferBytes);
    EXPECT_THROW(empty->OnData(vexo_test::MakeBuffer(bytes), 24), std::bad_function_call);
    // The size is a multiple of the packet length in magnitude, so it is the sign that is refused.
    EXPECT_THROW(Make()->OnData(vexo_test::MakeBuffer(bytes), -6), std::invalid_argument);
}

// Names the instances after the layout, so a failure reads as "records" or "vectors" instead of an
// index.
INSTANTIATE_TEST_SUITE_P(BothLayouts, DdHandlers, ::testing::ValuesIn(kDdModes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DdProviders, AnswerOnlyTheirOwnViews) {
    // Holds no TDC packet, so the count for a valid index is 0, while an index outside 0 to 2
    // throws.
    const auto bytes = tpx3::Stream({tpx3::TimePacket(0x10), tpx3::DdPacket(1, 2, 0x11, 3)});
    int calls = 0;
    // The checks sit inside the callback because the view is valid there; the call counter at the
    // end proves that they ran at all.
    auto packets = vexo_pipeline::Tpx3DataFactory::CreateTpx3DdToaTotHandler([&](IAcquisitionData& data) {
        ++calls;
        EXPECT_THROW(data.GetTpx3AcqVecDataImpl(), UnsupportedInterface);
        EXPECT_THROW(data.GetTpx3AcqBinnedCtrsImpl(), UnsupportedInterface);
        EXPECT_THROW(data.GetBinningMdImpl(), UnsupportedInterface);
        EXPECT_THROW(data.GetTpx1AcqFrameDataImpl(), UnsupportedInterface);
        auto& tdc = data.GetTdcMdImpl();
        EXPECT_THROW(tdc.GetTdcToasCount(3), std::out_of_range);
        EXPECT_THROW(tdc.GetTdcToasCount(-1), std::out_of_range);
        EXPECT_THROW(tdc.GetTdcToas(3), std::out_of_range);
        EXPECT_EQ(tdc.GetTdcToasCount(0), 0u);
        EXPECT_EQ(data.GetTpx3AcqPktDataImpl().GetTpx3PacketCount(), 1u);
    });
    packets->OnData(vexo_test::MakeBuffer(bytes), 12);
    auto vectors = vexo_pipeline::Tpx3DataFactory::CreateTpx3DdToaTotVecHandler([&](IAcquisitionData& data) {
        ++calls;
        EXPECT_THROW(data.GetTpx3AcqPktDataImpl(), UnsupportedInterface);
        auto& v = data.GetTpx3AcqVecDataImpl();
        // Columns this mode does not fill come back as null and do not throw, unlike whole views
        // that are not supported.
        EXPECT_EQ(v.GetTpx3ItotVector(), nullptr);
        EXPECT_EQ(v.GetTpx3EventVector(), nullptr);
        EXPECT_EQ(v.GetTpx3PixelConfVector(), nullptr);
        // The same composition as in the record layout: 0x11 and 3 give 0x113.
        EXPECT_EQ(static_cast<const std::uint64_t*>(v.GetTpx3ToaVector())[0], (0x11u << 4) | 3u);
        EXPECT_THROW(data.GetTdcMdImpl().GetTdcToas(-1), std::out_of_range);
    });
    vectors->OnData(vexo_test::MakeBuffer(bytes), 12);
    EXPECT_EQ(calls, 2);
}

TEST(SequentialHandlers, DeliverOnlyTheirViews) {
    struct Seen {
        std::size_t count = 0;
        std::vector<std::uint64_t> firstFields;
        int calls = 0;
    };
    // Time and TDC packets are mixed in on purpose: the sequential handlers pass over them, so
    // four packets give two records. The first toa has all 20 bits set, to show that it arrives
    // whole.
    const auto seqBytes = tpx3::Stream({tpx3::SeqToaTotPacket(1, 2, 0xFFFFF), tpx3::TimePacket(5),
                                        tpx3::TdcPacket(2, 6), tpx3::SeqToaTotPacket(3, 4, 7)});
    Seen seen;
    // Shared by both toa/tot layouts. It counts the call and checks that shutter and TDC metadata
    // are refused, and that the raw size still covers the packets that were passed over.
    auto check = [&](IAcquisitionData& data) {
        ++seen.calls;
        EXPECT_THROW(data.GetShutterMdImpl(), UnsupportedInterface);
        EXPECT_THROW(data.GetTdcMdImpl(), UnsupportedInterface);
        EXPECT_EQ(data.GetRawContent().second, seqBytes.size());
    };
    vexo_pipeline::Tpx3DataFactory::CreateTpx3SeqToaTotHandler([&](IAcquisitionData& data) {
        check(data);
        EXPECT_THROW(data.GetTpx3AcqVecDataImpl(), UnsupportedInterface);
        auto& p = data.GetTpx3AcqPktDataImpl();
        ASSERT_EQ(p.GetTpx3PacketCount(), 2u);
        const auto* r = static_cast<const toa_tot_struct*>(p.GetTpx3Packets());
        EXPECT_EQ(r[0].toa, 0xFFFFFu);
        EXPECT_EQ(r[1].address, 3u);
    })->OnData(vexo_test::MakeBuffer(seqBytes), static_cast<int>(seqBytes.size()));
    vexo_pipeline::Tpx3DataFactory::CreateTpx3SeqToaTotVecHandler([&](IAcquisitionData& data) {
        check(data);
        auto& v = data.GetTpx3AcqVecDataImpl();
        ASSERT_EQ(v.GetTpx3VectorLength(), 2u);
        // The toa column is 32 bits wide here, while the data-driven vectors use 64 bits; reading
        // it with the wrong type would merge two entries.
        EXPECT_EQ(static_cast<const std::uint32_t*>(v.GetTpx3ToaVector())[0], 0xFFFFFu);
        EXPECT_EQ(static_cast<const std::uint16_t*>(v.GetTpx3TotVector())[1], 4u);
        EXPECT_EQ(v.GetTpx3ItotVector(), nullptr);
        EXPECT_EQ(v.GetTpx3PixelConfVector(), nullptr);
    })->OnData(vexo_test::MakeBuffer(seqBytes), static_cast<int>(seqBytes.size()));

    // The time packet is passed over here as well, leaving one record.
    const auto itotBytes = tpx3::Stream({tpx3::SeqItotEventPacket(9, 0x2BCD, 0x155), tpx3::TimePacket(5)});
    vexo_pipeline::Tpx3DataFactory::CreateTpx3SeqItotEventHandler([&](IAcquisitionData& data) {
        ++seen.calls;
        auto& p = data.GetTpx3AcqPktDataImpl();
        ASSERT_EQ(p.GetTpx3PacketCount(), 1u);
        // This mode's records are itot_event_struct, although they come through the same untyped
        // getter as the toa/tot records.
        const auto* r = static_cast<const itot_event_struct*>(p.GetTpx3Packets());
        EXPECT_EQ(r[0].itot, 0x2BCDu);
        EXPECT_EQ(r[0].event, 0x155u);
    })->OnData(vexo_test::MakeBuffer(itotBytes), static_cast<int>(itotBytes.size()));
    vexo_pipeline::Tpx3DataFactory::CreateTpx3SeqItotEventVecHandler([&](IAcquisitionData& data) {
        ++seen.calls;
        auto& v = data.GetTpx3AcqVecDataImpl();
        ASSERT_EQ(v.GetTpx3VectorLength(), 1u);
        EXPECT_EQ(static_cast<const std::uint16_t*>(v.GetTpx3ItotVector())[0], 0x2BCDu);
        EXPECT_EQ(static_cast<const std::uint16_t*>(v.GetTpx3EventVector())[0], 0x155u);
        // The reverse of the toa/tot vectors: here toa and tot are the columns that are null.
        EXPECT_EQ(v.GetTpx3ToaVector(), nullptr);
        EXPECT_EQ(v.GetTpx3TotVector(), nullptr);
    })->OnData(vexo_test::MakeBuffer(itotBytes), static_cast<int>(itotBytes.size()));

    // The read-back keeps the type-1 packets only.
    const auto confBytes = tpx3::Stream({tpx3::PixelConfigPacket(4, 0x21), tpx3::DdPacket(1, 1, 1, 1),
                                         tpx3::PixelConfigPacket(5, 0x3F), tpx3::UnsupportedPacket(0)});
    vexo_pipeline::Tpx3DataFactory::CreateTpx3PixelConfReadbackHandler([&](IAcquisitionData& data) {
        ++seen.calls;
        auto& v = data.GetTpx3AcqVecDataImpl();
        ASSERT_EQ(v.GetTpx3VectorLength(), 2u);
        EXPECT_EQ(v.GetTpx3ToaVector(), nullptr);
        EXPECT_EQ(static_cast<const std::uint8_t*>(v.GetTpx3PixelConfVector())[1], 0x3Fu);
        // The second kept packet has address 5, so the data-driven packet between the two left no
        // gap in the columns.
        EXPECT_EQ(static_cast<const std::uint32_t*>(v.GetTpx3PixelAddressVector())[1], 5u);
    })->OnData(vexo_test::MakeBuffer(confBytes), static_cast<int>(confBytes.size()));

    // An empty buffer still calls back, with an empty view.
    vexo_pipeline::Tpx3DataFactory::CreateTpx3SeqToaTotHandler([&](IAcquisitionData& data) {
        ++seen.calls;
        EXPECT_EQ(data.GetTpx3AcqPktDataImpl().GetTpx3PacketCount(), 0u);
    })->OnData(vexo_test::MakeBuffer({}), 0);
    // Two toa/tot calls counted in check, two for itot, one read-back and one empty buffer.
    EXPECT_EQ(seen.calls, 6);

    // Record modes refuse pixel-configuration packets before calling back.
    int calls = 0;
    // The stream starts with a configuration packet. The error is a std::domain_error, which is
    // not a std::runtime_error, so this differs from the type the data-driven handlers are tested
    // for.
    EXPECT_THROW(vexo_pipeline::Tpx3DataFactory::CreateTpx3SeqItotEventHandler([&](IAcquisitionData&) { ++calls; })
                     ->OnData(vexo_test::MakeBuffer(confBytes), static_cast<int>(confBytes.size())),
                 std::domain_error);
    EXPECT_EQ(calls, 0);
}

TEST(FrameHandler, CountsWholeFramesOnly) {
    struct Case {
        // The sizes cover two exact frames, one byte less than a frame, a frame with 100 bytes
        // left over, and nothing.
        int size;
        std::size_t frames;
    } cases[] = {{262'144, 2}, {131'071, 0}, {131'072 + 100, 1}, {0, 0}};
    for (const Case& c : cases) {
        // The extra byte keeps the vector non-empty for size 0, so data() is a real address that
        // can be compared.
        std::vector<std::byte> frames(static_cast<std::size_t>(c.size) + 1);
        int calls = 0;
        auto handler = vexo_pipeline::TpxDataFactory::CreateTpxSeqCountingHandler([&](IAcquisitionData& data) {
            ++calls;
            EXPECT_EQ(data.GetTpx1AcqFrameDataImpl().GetTpxFrameCount(), c.frames);
            EXPECT_EQ(data.GetTpx1AcqFrameDataImpl().GetTpxFrames(), frames.data());
            // The raw view reports all bytes received, including a trailing part that does not
            // make up a frame.
            EXPECT_EQ(data.GetRawContent().second, static_cast<std::size_t>(c.size));
            EXPECT_THROW(data.GetTpx3AcqPktDataImpl(), UnsupportedInterface);
        });
        handler->OnData(frames.data(), c.size);
        // Also holds for sizes without a whole frame: the callback still runs once, with a count
        // of 0.
        EXPECT_EQ(calls, 1) << c.size;
    }
    auto readback = vexo_pipeline::TpxDataFactory::CreateTpxPixelConfReadbackHandler(DataCallback{});
    std::byte one{};
    // One byte is far less than a frame, yet the callback is attempted, and being empty it throws.
    EXPECT_THROW(readback->OnData(&one, 1), std::bad_function_call);
    // With the same empty callback the error is now invalid_argument, so the size is checked
    // before the callback is called.
    EXPECT_THROW(readback->OnData(&one, -131'072), std::invalid_argument);
}

TEST(Factories, MakeTheHandlerOfEachMode) {
    const DataCallback cb = [](IAcquisitionData&) {};
    using F = vexo_pipeline::Tpx3DataFactory;
    // The factory returns an interface pointer, so dynamic_cast is what reveals the concrete
    // class. The temporary shared pointer lives until the end of the statement, long enough for
    // the check.
    EXPECT_NE(dynamic_cast<vexo_pipeline::Tpx3DdToaTotHandler*>(F::CreateTpx3DdToaTotHandler(cb).get()), nullptr);
    EXPECT_NE(dynamic_cast<vexo_pipeline::Tpx3DdToaTotVecHandler*>(F::CreateTpx3DdToaTotVecHandler(cb).get()), nullptr);
    EXPECT_NE(dynamic_cast<vexo_pipeline::Tpx3SeqToaTotHandler*>(F::CreateTpx3SeqToaTotHandler(cb).get()), nullptr);
    EXPECT_NE(dynamic_cast<vexo_pipeline::Tpx3SeqToaTotVecHandler*>(F::CreateTpx3SeqToaTotVecHandler(cb).get()), nullptr);
    EXPECT_NE(dynamic_cast<vexo_pipeline::Tpx3SeqItotEventHandler*>(F::CreateTpx3SeqItotEventHandler(cb).get()), nullptr);
    EXPECT_NE(dynamic_cast<vexo_pipeline::Tpx3SeqItotEventVecHandler*>(F::CreateTpx3SeqItotEventVecHandler(cb).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<vexo_pipeline::Tpx3PixelConfHandler*>(F::CreateTpx3PixelConfReadbackHandler(cb).get()), nullptr);
    EXPECT_NE(dynamic_cast<vexo_pipeline::TpxFrameHandler*>(
                  vexo_pipeline::TpxDataFactory::CreateTpxSeqCountingHandler(cb).get()),
              nullptr);
    const auto handler = F::CreateTpx3DdToaTotHandler(cb, 6000);
    // The static_cast relies on the first check above, which established the concrete type this
    // factory function returns.
    EXPECT_EQ(static_cast<vexo_pipeline::Tpx3DdToaTotHandler&>(*handler).FullTransferBytes(), 6000);
    // A transfer size of 0 is refused at creation: no buffer could be shorter than that, so no
    // shutter would ever end.
    EXPECT_THROW(F::CreateTpx3DdToaTotHandler(cb, 0), std::invalid_argument);
}

}  // namespace

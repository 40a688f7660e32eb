// The buffer providers of the bulk streams by themselves: headroom and ownership, the empty
// transfer at a shutter that ends on a transfer boundary, allocation failure, and the chunks
// the pixel-matrix write and read-back hand out.
#include "vexo_cyusb/bulk_streams.hpp"

#include <sys/resource.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vexo_cyusb::Tpx3PacketBufferImpl;
using Buffer = vexo_usbdev::DataStreamBase::DataBuffer;

// Feeds the buffer providers by hand, without a device: GetNext hands out memory for one transfer,
// and Commit returns it with the number of bytes that arrived. The allocating providers pass
// filled buffers on through OnDataCallback, while the pixel-matrix ones hand out pieces of the
// caller's array. AbortRequested tells whether the provider wants the transfers to end. Delivered
// records the sizes that reach the callback, and the buffer it is given is released when the
// callback returns.
struct Delivered {
    std::vector<int> sizes;
    vexo_cyusb::DataCallback Callback() {
        return [this](Buffer b, int n) {
            EXPECT_NE(b.get(), nullptr);
            sizes.push_back(n);
        };
    }
};

TEST(Tpx3PacketBuffer, EmptyTransferAfterAFullOneEndsTheShutterNotTheContinuousStream) {
    struct Case {
        bool continuous;
        std::vector<int> completions;  // in order; each transfer asks 100 bytes
        std::vector<int> delivered;
        bool stopped;
    };
    // What 0 bytes mean depends on the transfer before. In the continuous {100, 0, 0}, 100 fills
    // the request, so the first 0 is delivered as the end of a shutter; the second follows an
    // empty transfer, so it is dropped and stops the stream. In {30, 0} the short 30 already ended
    // the shutter, so the 0 stops at once.
    const Case cases[] = {
        {false, {100, 40}, {100, 40}, false},  // the short one ends it through the wrapper's question
        {false, {100, 0}, {100, 0}, true},
        {false, {0}, {}, true},
        {true, {100, 0, 30}, {100, 0, 30}, false},
        {true, {100, 0, 0}, {100, 0}, true},  // the stream's own end
        {true, {30, 0}, {30}, true},
        {true, {0}, {}, true},
    };
    for (const Case& c : cases) {
        // A new provider for each row, because it remembers how the previous transfer ended.
        Tpx3PacketBufferImpl buffer(c.continuous);
        Delivered d;
        buffer.OnDataCallback = d.Callback();
        for (int n : c.completions) {
            auto chunk = buffer.GetNext(100);
            ASSERT_NE(std::get<0>(chunk), nullptr);
            buffer.Commit({std::get<0>(chunk), n});
        }
        EXPECT_EQ(d.sizes, c.delivered);
        EXPECT_EQ(buffer.AbortRequested(), c.stopped);
    }
}

TEST(Tpx3PacketBuffer, BuffersCarryHeadroomAndAreFreedByTheirDeleter) {
    Tpx3PacketBufferImpl buffer;
    Buffer kept(nullptr, &Tpx3PacketBufferImpl::deallocate);
    buffer.OnDataCallback = [&](Buffer b, int) { kept = std::move(b); };
    auto [data, size] = buffer.GetNext(64);
    ASSERT_EQ(size, 64);
    // Writes the headroom in front of the data as well as the data. The pointer handed out is
    // therefore not the start of the usable memory, and the buffer must be released through
    // deallocate, not by freeing data directly.
    std::memset(data - Tpx3PacketBufferImpl::kHeadroom, 0xEE, Tpx3PacketBufferImpl::kHeadroom + 64);
    buffer.Commit({data, 64});
    // The same address comes back: the buffer is handed over, not copied.
    EXPECT_EQ(reinterpret_cast<unsigned char*>(kept.get()), data);
    EXPECT_EQ(buffer.ByteTotal(), 64u);
    auto [spare, n] = buffer.GetNext(8);
    buffer.Discard({spare, n});  // freed without reaching the callback
}

TEST(TpxFrameAllocBuffer, EmptyTransfersAreDroppedWithoutStopping) {
    vexo_cyusb::TpxFrameAllocBufferImpl buffer;
    Delivered d;
    buffer.OnDataCallback = d.Callback();
    // The 0 follows a full transfer, which Tpx3PacketBufferImpl would deliver; here it is dropped
    // and the stream goes on.
    for (int n : {50, 0, 50}) {
        auto chunk = buffer.GetNext(50);
        buffer.Commit({std::get<0>(chunk), n});
    }
    EXPECT_EQ(d.sizes, (std::vector<int>{50, 50}));
    EXPECT_FALSE(buffer.AbortRequested());
    EXPECT_EQ(buffer.ByteTotal(), 100u);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(AllocatingBuffers, AllocationFailureGivesNoBufferAndIsRemembered) {
    if (kSanitized) GTEST_SKIP() << "address-space limits conflict with the sanitizers' shadow memory";
    // EXPECT_EXIT runs this in a child process, so the lowered limit does not reach the other
    // tests. The limit is 1073741824 bytes, below the 1500000000 requested, which still fits an
    // int.
    auto starve = [] {
        rlimit limit{1u << 30, 1u << 30};
        setrlimit(RLIMIT_AS, &limit);
        vexo_cyusb::Tpx3PacketBufferImpl packets;
        vexo_cyusb::TpxFrameAllocBufferImpl frames;
        // The order matters: && runs left to right, so AllocationFailed is read after the GetNext
        // that has to fail.
        const bool ok = std::get<0>(packets.GetNext(1500000000)) == nullptr && packets.AllocationFailed() &&
                        std::get<0>(frames.GetNext(1500000000)) == nullptr && frames.AllocationFailed();
        std::exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(starve(), ::testing::ExitedWithCode(0), "");
}

TEST(PixelConfigurationWrite, ChunksFollowTheDataAndEndWithIt) {
    std::vector<unsigned char> data(100);
    vexo_cyusb::TpxSingleFrameFixedBufferImpl source(data.data(), data.size());
    auto a = source.GetNext(40);
    auto b = source.GetNext(40);
    EXPECT_FALSE(source.AbortRequested());
    // 80 of the 100 bytes are already handed out, so this chunk is cut to 20. Handing out the last
    // byte sets AbortRequested; no Commit is needed.
    auto c = source.GetNext(40);
    EXPECT_EQ(std::get<0>(a), data.data());
    EXPECT_EQ(std::get<0>(b), data.data() + 40);
    EXPECT_EQ(std::get<0>(c), data.data() + 80);
    EXPECT_EQ(std::get<1>(c), 20);
    EXPECT_TRUE(source.AbortRequested());
}

TEST(PixelConfigurationReadBack, TransfersInFlightNeverShareMemory) {
    std::vector<unsigned char> in(262144);
    vexo_cyusb::TpxSingleFrameFixedCircularBufferImpl sink(in.data(), in.size());
    // Three transfers queued at once, as the read-back of a four-chip matrix does.
    auto a = sink.GetNext(131072);
    auto b = sink.GetNext(131072);
    auto c = sink.GetNext(131072);
    EXPECT_EQ(std::get<0>(a), in.data());
    EXPECT_EQ(std::get<0>(b), in.data() + 131072);
    const unsigned char* third = std::get<0>(c);
    // The first two chunks fill the 262144 bytes exactly. Wrapping round to the start would let a
    // third transfer in flight overwrite the first chunk.
    EXPECT_TRUE(third < in.data() || third >= in.data() + in.size()) << "the third chunk overlaps the first two";
    sink.Commit({std::get<0>(a), 131072});
    sink.Commit({std::get<0>(b), 131072});
    EXPECT_FALSE(sink.AbortRequested());
    // A full array does not end the read-back by itself; the empty third transfer does, and with 0
    // bytes it adds nothing to the overflow.
    sink.Commit({std::get<0>(c), 0});
    EXPECT_TRUE(sink.AbortRequested());
    EXPECT_EQ(sink.OverflowBytes(), 0u);

    // A buffer shorter than a transfer: one chunk of its length.
    std::vector<unsigned char> small(65536);
    vexo_cyusb::TpxSingleFrameFixedCircularBufferImpl short_sink(small.data(), small.size());
    auto only = short_sink.GetNext(131072);
    EXPECT_EQ(std::get<1>(only), 65536);
    auto extra = short_sink.GetNext(131072);
    // These 10 bytes count as overflow although the first chunk was never committed, so what
    // matters is which chunk they arrived in, not how much has been received.
    short_sink.Commit({std::get<0>(extra), 10});
    EXPECT_EQ(short_sink.OverflowBytes(), 10u);
}

}  // namespace

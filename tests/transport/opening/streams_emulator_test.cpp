// The bulk streams of both families against the emulator: the framing of every receive
// operation (single, continuous, abort), the zero-length packet at a shutter that ends on a
// transfer boundary, stalls, drains, the pixel-matrix write and read-back, unplug, and closing
// the device while a stream runs.
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <numeric>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cywrapper/errors.hpp"
#include "test_model.hpp"
#include "vexo_cyusb/bulk_streams.hpp"
#include "vexo_log/log.hpp"

namespace opening_test {
namespace {

namespace cy = cywrapper::cyusb;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Callbacks = vexo_usbdev::DataStreamBase::ReceiveCallbacks;

// Records what a receive hands to its callbacks.
struct Received {
    std::mutex mutex;
    std::vector<int> sizes;
    std::vector<std::uint8_t> first_bytes;
    std::atomic<int> submitted{0};
    std::atomic<int> buffers{0};

    Callbacks Make() {
        Callbacks c;
        c.OnDataCallback = [this](vexo_usbdev::DataStreamBase::DataBuffer buffer, int size) {
            std::lock_guard lock(mutex);
            sizes.push_back(size);
            first_bytes.push_back(size > 0 ? static_cast<std::uint8_t>(buffer.get()[0]) : 0);
            ++buffers;
        };
        c.OnSubmittedCallback = [this] { ++submitted; };
        return c;
    }
    std::vector<int> Sizes() {
        std::lock_guard lock(mutex);
        return sizes;
    }
    bool WaitForBuffers(int n) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (buffers.load() < n) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
};

vexo_emu::InChunk Chunk(std::size_t size, std::uint8_t fill = 0x5A) {
    return {std::vector<std::uint8_t>(size, fill), false};
}

class BndkStream : public EmulatedDetector {
protected:
    void SetUp() override {
        EmulatedDetector::SetUp();
        device_ = &Attach(5, "S5");
        Open("usb:sn:S5");
        stream_ = &Getters().GetBndkDataStream();
    }
    vexo_emu::Device* device_ = nullptr;
    vexo_usbdev::IBndkDataStream* stream_ = nullptr;
    // 1024-byte packets with a burst of 15.
    static constexpr std::size_t kPacket = 15360;
    static constexpr std::size_t kFrameBased = 27 * kPacket;
    static constexpr std::size_t kDataDriven = 252 * kPacket;
};

TEST_F(BndkStream, SingleReceivesEndAtTheFirstShortTransfer) {
    struct Case {
        const char* name;
        bool data_driven;
        std::vector<std::size_t> chunks;  // 0: a zero-length packet
        std::vector<int> delivered;
    };
    const int ff = static_cast<int>(kFrameBased), dd = static_cast<int>(kDataDriven);
    const Case cases[] = {
        {"frame based", false, {kFrameBased, kFrameBased, 100}, {ff, ff, 100}},
        {"frame based, one short", false, {7}, {7}},
        {"data driven", true, {kDataDriven, 3000}, {dd, 3000}},
        // The shutter's data end exactly on the boundary: the empty transfer is its last buffer.
        {"frame based, boundary", false, {kFrameBased, 0}, {ff, 0}},
        {"data driven, boundary", true, {kDataDriven, 0}, {dd, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t n : c.chunks) device_->PushIn(0x81, Chunk(n));
        Received r;
        const std::size_t total = FinishWithin(20s, "the receive", [&] {
            return c.data_driven ? stream_->Tpx3ReceiveDataDrivenPackets(r.Make())
                                 : stream_->Tpx3ReceiveFrameBasedPackets(r.Make());
        });
        EXPECT_THAT(r.Sizes(), ElementsAreArray(c.delivered));
        EXPECT_EQ(total, static_cast<std::size_t>(std::accumulate(c.delivered.begin(), c.delivered.end(), 0)));
        EXPECT_EQ(r.submitted.load(), 1);
    }
}

TEST_F(BndkStream, ContinuousReceivesGoOnPastShuttersAndEndAtTheStreamsEmptyTransfer) {
    const int ff = static_cast<int>(kFrameBased);
    // A short shutter, a shutter ending on the boundary (empty transfer right after a full
    // one), another short one, then the empty transfer that ends the stream.
    for (std::size_t n : {kFrameBased, std::size_t{5}, kFrameBased, std::size_t{0}, std::size_t{9}, std::size_t{0}})
        device_->PushIn(0x81, Chunk(n));
    Received r;
    const std::size_t total = FinishWithin(20s, "Tpx3ReceiveFrameBasedPacketsContinuously", [&] { return stream_->Tpx3ReceiveFrameBasedPacketsContinuously(r.Make()); });
    EXPECT_THAT(r.Sizes(), ElementsAre(ff, 5, ff, 0, 9));
    EXPECT_EQ(total, 2 * kFrameBased + 14);
    EXPECT_EQ(r.submitted.load(), 1);  // 24 transfers resubmitted many times, one notice

    const int dd = static_cast<int>(kDataDriven);
    for (std::size_t n : {kDataDriven, std::size_t{0}, std::size_t{10}, std::size_t{0}}) device_->PushIn(0x81, Chunk(n));
    Received d;
    EXPECT_EQ(FinishWithin(20s, "Tpx3ReceiveDataDrivenPacketsContinuously", [&] { return stream_->Tpx3ReceiveDataDrivenPacketsContinuously(d.Make()); }),
              kDataDriven + 10);
    EXPECT_THAT(d.Sizes(), ElementsAre(dd, 0, 10));
}

TEST_F(BndkStream, AbortDuringAContinuousReceiveReturnsWhatWasDelivered) {
    Received r;
    auto receive = std::async(std::launch::async, [&] { return stream_->Tpx3ReceiveFrameBasedPacketsContinuously(r.Make()); });
    device_->PushIn(0x81, Chunk(kFrameBased));
    device_->PushIn(0x81, Chunk(11));
    ASSERT_TRUE(r.WaitForBuffers(2));
    stream_->AbortReceive();
    ASSERT_EQ(receive.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(receive.get(), kFrameBased + 11);
    EXPECT_EQ(device_->PendingTransfers(0x81), 0u);
}

TEST_F(BndkStream, StallIsReportedAfterTheEndpointIsReset) {
    device_->Halt(0x81);
    Received r;
    EXPECT_THROW(FinishWithin(10s, "Tpx3ReceiveFrameBasedPackets", [&] { return stream_->Tpx3ReceiveFrameBasedPackets(r.Make()); }), cy::XferStalled);
    EXPECT_GE(device_->ClearHaltCount(0x81), 1);
    EXPECT_FALSE(device_->IsHalted(0x81));
    // The next receive works.
    device_->PushIn(0x81, Chunk(12));
    Received again;
    EXPECT_EQ(FinishWithin(10s, "Tpx3ReceiveFrameBasedPackets", [&] { return stream_->Tpx3ReceiveFrameBasedPackets(again.Make()); }), 12u);
}

TEST_F(BndkStream, DrainThrowsAwayWhatWaitsAndClearsAHalt) {
    device_->PushIn(0x81, Chunk(100, 0x11));
    device_->PushIn(0x81, Chunk(200, 0x22));
    FinishWithin(5s, "EnusureReceiveNotHalted", [&] { stream_->EnusureReceiveNotHalted(); });
    FinishWithin(5s, "EnusureReceiveNotHalted", [&] { stream_->EnusureReceiveNotHalted(); });  // quiet endpoint: one time-out
    device_->PushIn(0x81, Chunk(7, 0x33));
    Received r;
    FinishWithin(10s, "Tpx3ReceiveFrameBasedPackets", [&] { return stream_->Tpx3ReceiveFrameBasedPackets(r.Make()); });
    EXPECT_THAT(r.Sizes(), ElementsAre(7));
    EXPECT_THAT(r.first_bytes, ElementsAre(0x33));

    device_->Halt(0x81);
    FinishWithin(5s, "EnusureReceiveNotHalted", [&] { stream_->EnusureReceiveNotHalted(); });
    EXPECT_FALSE(device_->IsHalted(0x81));
}

TEST_F(BndkStream, UnplugDuringAStreamFailsTheReceive) {
    Received r;
    auto receive = std::async(std::launch::async, [&] { return stream_->Tpx3ReceiveDataDrivenPacketsContinuously(r.Make()); });
    device_->PushIn(0x81, Chunk(kDataDriven));
    ASSERT_TRUE(r.WaitForBuffers(1));
    device_->Unplug();
    ASSERT_EQ(receive.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(receive.get(), cy::Error);
}

TEST_F(BndkStream, FirstFamilyBuffersCarryHeadroom) {
    std::vector<std::uint8_t> data(64);
    std::iota(data.begin(), data.end(), 1);
    device_->PushIn(0x81, {data, false});
    std::vector<std::uint8_t> seen;
    Callbacks c;
    c.OnDataCallback = [&](vexo_usbdev::DataStreamBase::DataBuffer buffer, int size) {
        auto* p = reinterpret_cast<std::uint8_t*>(buffer.get());
        seen.assign(p, p + size);
        // The headroom in front of the data belongs to the buffer (written without a fault
        // under AddressSanitizer).
        std::memset(p - 32, 0, 32);
    };
    c.OnSubmittedCallback = [] {};
    FinishWithin(10s, "Tpx3ReceiveFrameBasedPackets", [&] { return stream_->Tpx3ReceiveFrameBasedPackets(std::move(c)); });
    EXPECT_EQ(seen, data);
}

class KolpStream : public EmulatedDetector {
protected:
    void SetUp() override {
        EmulatedDetector::SetUp();
        device_ = &Attach(7, "K7");
        Open("usb:sn:K7");
        stream_ = &Getters().GetKolpDataStream();
    }
    vexo_emu::Device* device_ = nullptr;
    vexo_usbdev::IKolpDataStream* stream_ = nullptr;
    static constexpr std::size_t kFrame = 131072;  // 1024-byte packets, burst 16: one transfer
};

TEST_F(KolpStream, SingleFrameQueuesFramesPlusOneAndEndsAtTheShortTransfer) {
    Received r;
    auto receive = std::async(std::launch::async, [&] { return stream_->TpxReceiveFrame(r.Make(), 1); });
    ASSERT_TRUE(device_->WaitForPendingTransfers(0x81, 2, 10s));
    EXPECT_EQ(device_->PendingTransfers(0x81), 2u);
    device_->PushIn(0x81, Chunk(kFrame));
    device_->PushIn(0x81, Chunk(0));
    ASSERT_EQ(receive.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(receive.get(), kFrame);
    EXPECT_THAT(r.Sizes(), ElementsAre(static_cast<int>(kFrame)));
}

TEST_F(KolpStream, ContinuousFramesDropEmptyTransfersAndStopOnAbort) {
    Received r;
    auto receive = std::async(std::launch::async, [&] { return stream_->TpxReceiveFrameContinuously(r.Make()); });
    device_->PushIn(0x81, Chunk(kFrame));
    device_->PushIn(0x81, Chunk(0));
    device_->PushIn(0x81, Chunk(kFrame));
    device_->PushIn(0x81, Chunk(0));
    ASSERT_TRUE(r.WaitForBuffers(2));
    stream_->AbortReceive();
    ASSERT_EQ(receive.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(receive.get(), 2 * kFrame);
    EXPECT_THAT(r.Sizes(), ElementsAre(static_cast<int>(kFrame), static_cast<int>(kFrame)));
    EXPECT_EQ(r.submitted.load(), 1);
}

TEST_F(KolpStream, PixelMatrixWriteAndReadBackKeepEveryChunkInPlace) {
    for (std::size_t size : {std::size_t{65536}, std::size_t{262144}}) {
        SCOPED_TRACE(size);
        std::vector<unsigned char> out(size);
        for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(i * 7 % 251);
        // The device sends the matrix back (16 bits per pixel: twice the bytes, cut here to
        // the buffer) and ends with an empty transfer.
        std::vector<std::uint8_t> back(size);
        for (std::size_t i = 0; i < size; ++i) back[i] = static_cast<std::uint8_t>(i / 131072 + 1 + i % 13);
        device_->PushIn(0x81, {back, false});
        device_->PushIn(0x81, Chunk(0));
        std::vector<unsigned char> in(size, 0);
        std::size_t written = 0, read = 0;
        FinishWithin(20s, "TpxSendReceivePixelConfiguration", [&] {
            stream_->TpxSendReceivePixelConfiguration(out.data(), out.size(), &written, in.data(), in.size(), &read);
        });
        EXPECT_EQ(written, size);
        EXPECT_EQ(read, size);
        std::vector<unsigned char> sent;
        for (auto& chunk : device_->TakeOut(0x01)) sent.insert(sent.end(), chunk.begin(), chunk.end());
        EXPECT_EQ(sent, out);
        EXPECT_TRUE(std::equal(in.begin(), in.end(), back.begin()));
        stream_->EnsureEndpointsNotHalted();
    }
    // Both counts may be null.
    unsigned char one[16] = {1};
    unsigned char in[16] = {};
    device_->PushIn(0x81, Chunk(16));
    FinishWithin(10s, "TpxSendReceivePixelConfiguration", [&] { stream_->TpxSendReceivePixelConfiguration(one, 16, nullptr, in, 16, nullptr); });
}

TEST_F(KolpStream, StalledReadBackIsReported) {
    device_->Halt(0x81);
    std::vector<unsigned char> out(65536), in(65536);
    EXPECT_THROW(FinishWithin(10s, "TpxSendReceivePixelConfiguration", [&] {
                     stream_->TpxSendReceivePixelConfiguration(out.data(), out.size(), nullptr, in.data(), in.size(),
                                                               nullptr);
                 }),
                 cy::XferStalled);
    EXPECT_FALSE(device_->IsHalted(0x81));
}

// A device that never stops sending: the drain of either family ends at its bound of time or
// bytes and says so, and the endpoint drains normally once the device is quiet. Empty transfers
// add no bytes, so only the time bound can end that case.
TEST_F(EmulatedDetector, DrainsEndAtTheirBoundAgainstADeviceThatKeepsSending) {
    enum class Sends { kFullTransfers, kHalfTransfers, kEmptyTransfers };
    struct Case {
        const char* name;
        int type;
        Sends sends;
    };
    const Case cases[] = {
        {"first family, full transfers", 5, Sends::kFullTransfers},
        {"first family, empty transfers", 5, Sends::kEmptyTransfers},
        {"second family, full transfers", 7, Sends::kFullTransfers},
        {"second family, short transfers", 7, Sends::kHalfTransfers},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sn = "D" + std::to_string(++serial);
        vexo_emu::Device& device = Attach(c.type, sn);
        Open("usb:sn:" + sn);
        std::atomic<std::uint64_t> sent{0};
        device.SetInSource(0x81, [&sent, sends = c.sends](std::span<std::uint8_t> b) -> std::optional<std::size_t> {
            const std::size_t n = sends == Sends::kFullTransfers ? b.size()
                                  : sends == Sends::kHalfTransfers ? b.size() / 2
                                                                   : 0;
            sent += n;
            return n;
        });
        LibraryGetters getters = Getters();
        const auto drain = [&] {
            if (c.type == 5)
                getters.GetBndkDataStream().EnusureReceiveNotHalted();
            else
                getters.GetKolpDataStream().EnsureEndpointsNotHalted();
        };
        // A drain also ends when one transfer sees nothing for its short time-out: on a loaded
        // machine the emulator may miss that moment now and then, so a few tries are allowed.
        bool bounded = false;
        for (int attempt = 0; attempt < 20 && !bounded; ++attempt) {
            sent = 0;
            try {
                FinishWithin(60s, "a drain against a device that keeps sending", drain);
            } catch (const vexo_usbdev::EndpointStillSending& e) {
                bounded = true;
                EXPECT_THAT(e.what(), ::testing::StartsWith("Endpoint 0x81 was still sending after draining "));
                EXPECT_EQ(e.BytesDrained(), sent.load());
                if (c.sends != Sends::kEmptyTransfers) {
                    EXPECT_GT(e.BytesDrained(), 0u);
                }
            }
        }
        EXPECT_TRUE(bounded) << "the drain never reported a device that keeps sending";
        EXPECT_EQ(device.PendingTransfers(0x81), 0u);
        device.SetInSource(0x81, nullptr);
        FinishWithin(10s, "a drain of a quiet endpoint", drain);
        context_.reset();
    }
}

// What the data callback throws on the event thread ends the receive with that exception.
TEST_F(BndkStream, DataCallbackFailureEndsTheReceiveWithItsOwnText) {
    device_->SetInSource(0x81, [](std::span<std::uint8_t> b) -> std::optional<std::size_t> { return b.size(); });
    Callbacks c;
    int calls = 0;
    c.OnDataCallback = [&](vexo_usbdev::DataStreamBase::DataBuffer, int) {
        if (++calls == 3) throw std::runtime_error("the consumer's queue is closed");
    };
    c.OnSubmittedCallback = [] {};
    EXPECT_THAT([&] {
        FinishWithin(20s, "Tpx3ReceiveDataDrivenPacketsContinuously",
                     [&] { return stream_->Tpx3ReceiveDataDrivenPacketsContinuously(std::move(c)); });
    },
                ::testing::ThrowsMessage<std::runtime_error>(::testing::StrEq("the consumer's queue is closed")));
    EXPECT_GE(calls, 3);  // transfers that completed before the cancellation still deliver
    EXPECT_EQ(device_->PendingTransfers(0x81), 0u);
}

// Every bulk request the library makes on the data endpoint is a whole number of the
// endpoint's packets, on a SuperSpeed and on a high-speed link: a device that sends more than a
// part-packet request holds would overflow it. The device answers each request with an empty
// transfer (which ends every receive but the second family's continuous one, aborted here), and
// the pixel-matrix write hands the device whole packets but for its last piece.
// Only the size of the drain's requests matters here, not how the drain ended.
template <class F>
void DrainIgnoringItsBound(F&& drain) {
    try {
        FinishWithin(20s, "a drain", drain);
    } catch (const vexo_usbdev::EndpointStillSending&) {
    }
}

TEST_F(EmulatedDetector, EveryBulkRequestIsAWholeNumberOfPackets) {
    int serial = 0;
    for (unsigned speed : {5000u, 480u}) {
        for (int type : {5, 7}) {
            SCOPED_TRACE(::testing::Message() << "type " << type << " at " << speed << " Mbit/s");
            const std::string sn = "W" + std::to_string(++serial);
            vexo_emu::Device& device = Attach(type, sn, [speed](vexo_emu::DeviceProfile& p) { p.speed = speed; });
            // Identification refuses a slow link; the streams do not care who identified the device.
            const DeviceType as = type == 5 ? DeviceType::brindak_v3_0 : DeviceType::kolp_v2_1_0;
            auto models = vexo_usbdev::LibraryDeviceModels();
            models.Identify = [as](vexo_usbdev::Inspector::Locator&, const vexo_usbdev::Inspector::Delays&) { return as; };
            context_ = std::make_unique<vexo_cyusb::Context>(
                vexo_cyusb::ContextFactoryGetters{
                    [sn] { return "usb:sn:" + sn; },
                    [this]() -> vexo_sdkcpp::IAcquisitionCallbackProvider& { return callbacks_; },
                    [this]() -> vexo_sdkcpp::IMonitorCallbackProvider& { return callbacks_; }},
                std::move(models));
            context_->DevOpen();
            const std::size_t packet = speed >= 5000 ? 1024 : 512;
            std::mutex mutex;
            std::vector<std::size_t> requests;
            device.SetInSource(0x81, [&](std::span<std::uint8_t> b) -> std::optional<std::size_t> {
                std::lock_guard lock(mutex);
                requests.push_back(b.size());
                return 0;
            });
            LibraryGetters g = Getters();
            Received r;
            if (type == 5) {
                auto& stream = g.GetBndkDataStream();
                FinishWithin(20s, "Tpx3ReceiveDataDrivenPackets", [&] { return stream.Tpx3ReceiveDataDrivenPackets(r.Make()); });
                FinishWithin(20s, "Tpx3ReceiveFrameBasedPackets", [&] { return stream.Tpx3ReceiveFrameBasedPackets(r.Make()); });
                FinishWithin(20s, "Tpx3ReceiveDataDrivenPacketsContinuously",
                             [&] { return stream.Tpx3ReceiveDataDrivenPacketsContinuously(r.Make()); });
                FinishWithin(20s, "Tpx3ReceiveFrameBasedPacketsContinuously",
                             [&] { return stream.Tpx3ReceiveFrameBasedPacketsContinuously(r.Make()); });
                DrainIgnoringItsBound([&] { stream.EnusureReceiveNotHalted(); });
            } else {
                auto& stream = g.GetKolpDataStream();
                FinishWithin(20s, "TpxReceiveFrame", [&] { return stream.TpxReceiveFrame(r.Make(), 2); });
                auto continuous = std::async(std::launch::async, [&] { return stream.TpxReceiveFrameContinuously(r.Make()); });
                const auto deadline = std::chrono::steady_clock::now() + 10s;
                for (;;) {
                    {
                        std::lock_guard lock(mutex);
                        if (requests.size() >= 64) break;
                    }
                    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the continuous receive queued nothing";
                    std::this_thread::sleep_for(1ms);
                }
                stream.AbortReceive();
                vexo_test::GetWithin(continuous, 10s, "TpxReceiveFrameContinuously");
                std::vector<unsigned char> out(262144 + 100, 1), in(262144);
                FinishWithin(20s, "TpxSendReceivePixelConfiguration", [&] {
                    stream.TpxSendReceivePixelConfiguration(out.data(), out.size(), nullptr, in.data(), in.size(), nullptr);
                });
                const auto written = device.TakeOut(0x01);
                ASSERT_FALSE(written.empty());
                for (std::size_t i = 0; i + 1 < written.size(); ++i) EXPECT_EQ(written[i].size() % packet, 0u) << i;
                DrainIgnoringItsBound([&] { stream.EnsureEndpointsNotHalted(); });
            }
            std::lock_guard lock(mutex);
            ASSERT_FALSE(requests.empty());
            for (std::size_t size : requests) EXPECT_EQ(size % packet, 0u) << size;
            context_.reset();
        }
    }
}

// Closing while the model's threads stream: the close cancels the queued transfers, the model
// joins its threads, and all of it promptly.
TEST_F(EmulatedDetector, CloseDuringAStreamIsPrompt) {
    for (int type : {5, 3}) {
        SCOPED_TRACE(type);
        std::atomic<int> ended{0};
        {
            std::lock_guard lock(Log().mutex);
            Log().workers = {[&ended, type](LibraryGetters& g) {
                Received r;
                for (;;) {
                    try {
                        if (type == 5)
                            g.GetBndkDataStream().Tpx3ReceiveDataDrivenPacketsContinuously(r.Make());
                        else
                            g.GetKolpDataStream().TpxReceiveFrameContinuously(r.Make());
                    } catch (const std::exception&) {
                        break;  // the device is closing
                    }
                }
                ++ended;
            }};
        }
        vexo_emu::Device& device = Attach(type, "C" + std::to_string(type));
        vexo_cyusb::Context& context = Open("usb:sn:C" + std::to_string(type));
        ASSERT_TRUE(device.WaitForPendingTransfers(0x81, 1, 10s));
        device.PushIn(0x81, Chunk(1000));
        const auto start = std::chrono::steady_clock::now();
        FinishWithin(10s, "DevClose", [&] { context.DevClose(); });
        EXPECT_EQ(ended.load(), 1);
        EXPECT_EQ(device.PendingTransfers(0x81), 0u);
        EXPECT_TRUE(device.WaitForOpenHandles(0, 5s));
        VEXO_LOG_INFO("Close during a stream took {} ms",
                      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        context_.reset();
    }
}

}  // namespace
}  // namespace opening_test

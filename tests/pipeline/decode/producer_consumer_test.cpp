/*
 * Drives a producer/consumer object from several threads and checks that the received buffers
 * reach a handler in order, that both sides report the same byte totals and that each buffer is
 * freed once. A test typically starts Produce on a replayed stream and a Consume call through
 * std::async, then collects the results with GetWithin, and only then reads what the handler
 * recorded. The buffer counters are shared by the tests, so the fixture resets them before each
 * one and checks them after it. The bounded-queue tests stall the consumer with a gate to make the
 * stream wait for room. The last test is separate and has four threads allocate from one arena.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Tpx3Pipeline/RawPacketConverter/arena.hpp"
#include "vexo_impl/data_producer_consumer_impl.hpp"
#include "replay_receive.hpp"
#include "stream_generator.hpp"
#include "test_buffers.hpp"
#include "test_kit/log_capture.hpp"
#include "test_kit/time_limit.hpp"
#include "vexo/acquisition_tpx3.h"
#include "vexo_impl/data_producer_consumer.hpp"
#include "vexo_log/log.hpp"
#include "vexo_pipeline/data_factories.hpp"
#include "vexo_sdkcpp/acquisition.hpp"

namespace {

using namespace std::chrono_literals;
// Every wait of these tests is bounded: a hang fails the test instead of stalling the run.
constexpr auto kTimeout = 20s;
using vexo_test::GetWithin;

// Numbered buffers: byte 0 holds the index, the size grows with it.
std::vector<std::vector<std::byte>> NumberedBuffers(std::size_t count) {
    // Every byte of buffer i is i, so indexes are distinct for up to 256 buffers. The sizes differ
    // too: 200 buffers run from 12 to 211 bytes, 22300 bytes in all, so a lost or repeated buffer
    // also shows in the byte total.
    std::vector<std::vector<std::byte>> buffers;
    for (std::size_t i = 0; i < count; ++i) buffers.emplace_back(12 + i, static_cast<std::byte>(i));
    return buffers;
}

std::size_t TotalBytes(const std::vector<std::vector<std::byte>>& buffers) {
    std::size_t total = 0;
    for (const auto& b : buffers) total += b.size();
    return total;
}

// Takes ownership of each buffer it is given: the buffer dies when OnData returns or throws,
// unless `keep` moves it into `kept`. Set `failOn` and `keep` before the consumer starts, since
// they are read on its thread without the lock.
class RecordingHandler final : public vexo_pipeline::ITpx3DataHandler {
public:
    void OnData(vexo_pipeline::DataBuffer buffer, int size) override {
        // Read the index first: once the buffer has been moved into `kept`, it can no longer be
        // read through this parameter.
        const int index = static_cast<int>(buffer.get()[0]);
        {
            std::lock_guard lock(mutex);
            // Recorded before the throw below, so a buffer the handler fails on still appears in
            // Seen().
            seen.push_back(index);
        }
        if (index == failOn) throw std::runtime_error("cannot handle buffer " + std::to_string(index));
        if (keep) kept.push_back(std::move(buffer));
        (void)size;
    }
    std::vector<int> Seen() {
        std::lock_guard lock(mutex);
        return seen;
    }

    // Indexes come from a byte and are 0 to 255, so -1 matches no buffer and the handler never
    // throws by default.
    int failOn = -1;
    bool keep = false;
    // Filled on the consumer thread and not covered by the mutex, so touch it only after the
    // consumer's future has been collected.
    std::vector<vexo_pipeline::DataBuffer> kept;

private:
    std::mutex mutex;  // guards seen
    std::vector<int> seen;
};

// Receives a bare pointer instead of an owning buffer, so it copies out what it needs during the
// call. Its vectors have no lock: read them only once the consumer has ended.
class Tpx1RecordingHandler final : public vexo_pipeline::ITpx1DataHandler {
public:
    void OnData(std::byte* data, int size) override {
        // The buffer is still the consumer's: it must be live right now.
        liveDuringCall.push_back(vexo_test::GetBufferCounts().Live() > 0);
        seen.push_back(static_cast<int>(data[0]));
        sizes.push_back(size);
    }
    std::vector<bool> liveDuringCall;
    std::vector<int> seen;
    std::vector<int> sizes;
};

class ProducerConsumer : public ::testing::Test {
protected:
    void SetUp() override { vexo_test::ResetBufferCounts(); }
    void TearDown() override {
        // Runs after the test body's locals are gone, so handlers, queues and threads have
        // released what they held, and a buffer still live here has leaked.
        const auto counts = vexo_test::GetBufferCounts();
        EXPECT_EQ(counts.Live(), 0u) << "buffers not freed";
        EXPECT_EQ(counts.badFrees, 0u) << "buffers freed twice";
    }
};

TEST_F(ProducerConsumer, BuffersArriveInOrderAndAreFreedOnce) {
    const auto buffers = NumberedBuffers(200);
    auto pc = vexo_impl::IDataProducerConsumer::Create();
    auto handler = std::make_shared<RecordingHandler>();
    vexo_test::ReplayOptions options;
    options.pause = 50us;
    // The futures are declared after the objects their lambdas capture by reference. They are
    // destroyed first, and the destructor of a std::async future waits for its thread, so no
    // thread outlives `pc` or `handler`. Keep this order in the other tests too.
    auto consumer = std::async(std::launch::async, [&] { return pc->ConsumeTpx3(handler); });
    auto producer = std::async(std::launch::async, [&] { return pc->Produce(vexo_test::ReplayReceive(buffers, options)); });
    // May start before or after the transfers are submitted; the wait has to return in both cases.
    auto waiter = std::async(std::launch::async, [&] { pc->WaitUntilProducerSubmitTransfers(); });
    GetWithin(waiter, kTimeout);
    EXPECT_EQ(GetWithin(producer, kTimeout), TotalBytes(buffers));
    EXPECT_EQ(GetWithin(consumer, kTimeout), TotalBytes(buffers));
    std::vector<int> expected(buffers.size());
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<int>(i);
    EXPECT_EQ(handler->Seen(), expected);
    EXPECT_EQ(pc->GetConsumerFailures().count, 0u);
}

TEST_F(ProducerConsumer, BuffersQueuedBeforeTheConsumerStartsAreAllDelivered) {
    const auto buffers = NumberedBuffers(20);
    auto pc = vexo_impl::IDataProducerConsumer::Create();
    auto producer = std::async(std::launch::async, [&] { return pc->Produce(vexo_test::ReplayReceive(buffers)); });
    // Produce returns although nobody consumes yet, so all 430 bytes (sizes 12 to 31) have to stay
    // queued until the consumer starts.
    EXPECT_EQ(GetWithin(producer, kTimeout), TotalBytes(buffers));
    // Production is over; a handler that keeps buffers beyond the call owns them from now on.
    auto handler = std::make_shared<RecordingHandler>();
    handler->keep = true;
    auto consumer = std::async(std::launch::async, [&] { return pc->ConsumeTpx3(handler); });
    EXPECT_EQ(GetWithin(consumer, kTimeout), TotalBytes(buffers));
    EXPECT_EQ(handler->Seen().size(), buffers.size());
    // The consumer has returned and the queue is drained, yet all 20 buffers are alive because
    // `kept` owns them.
    EXPECT_EQ(vexo_test::GetBufferCounts().Live(), buffers.size());
    handler->kept.clear();
}

TEST_F(ProducerConsumer, EmptyReceiveEndsBothSides) {
    vexo_test::LogCapture log(vexo::log::kVerbosityInfo);
    auto pc = vexo_impl::IDataProducerConsumer::Create();
    auto handler = std::make_shared<RecordingHandler>();
    auto consumer = std::async(std::launch::async, [&] { return pc->ConsumeTpx3(handler); });
    auto producer = std::async(std::launch::async, [&] { return pc->Produce(vexo_test::ReplayReceive({})); });
    auto waiter = std::async(std::launch::async, [&] { pc->WaitUntilProducerSubmitTransfers(); });
    EXPECT_EQ(GetWithin(producer, kTimeout), 0u);
    EXPECT_EQ(GetWithin(consumer, kTimeout), 0u);
    GetWithin(waiter, kTimeout);
    EXPECT_TRUE(handler->Seen().empty());
    // A stream without data is a normal end: both the start and the finish messages are expected,
    // unlike after a failure.
    for (const char* line : {"Starting acquisition.", "Acquisition finished.", "Starting pipeline.", "Pipeline finished."})
        EXPECT_TRUE(log.Has(line)) << line;
}

TEST_F(ProducerConsumer, ReceiveFailuresEndBothSidesAndReachTheProducersCaller) {
    // `delivered` is the number of buffers the handler must have seen by the time the failure has
    // ended both sides.
    struct Case {
        vexo_test::ReplayOptions options;
        const char* message;
        std::size_t delivered;
    } cases[2];
    cases[0].options.failBeforeSubmit = true;
    cases[0].message = "replay failed before submission";
    cases[0].delivered = 0;
    // Three of the ten buffers arrive before the failure, and those three must still be handed
    // over.
    cases[1].options.failAfterBuffers = 3;
    cases[1].message = "replay failed";
    cases[1].delivered = 3;
    for (const Case& c : cases) {
        // A fresh capture for each case keeps the messages of one from satisfying or spoiling the
        // checks of the other.
        vexo_test::LogCapture log(vexo::log::kVerbosityInfo);
        auto pc = vexo_impl::IDataProducerConsumer::Create();
        auto handler = std::make_shared<RecordingHandler>();
        auto waiter = std::async(std::launch::async, [&] { pc->WaitUntilProducerSubmitTransfers(); });
        auto consumer = std::async(std::launch::async, [&] { return pc->ConsumeTpx3(handler); });
        auto producer = std::async(std::launch::async,
                                   [&] { return pc->Produce(vexo_test::ReplayReceive(NumberedBuffers(10), c.options)); });
        try {
            GetWithin(producer, kTimeout);
            ADD_FAILURE() << "Produce did not rethrow";
        } catch (const std::runtime_error& e) {
            // The caller gets the receive function's own exception text; the "Unhandled exception:
            // " prefix belongs to the log line only.
            EXPECT_STREQ(e.what(), c.message);
        }
        // Must return even in the first case, where the transfers are never submitted; otherwise a
        // thread waiting for them would hang after a failed start.
        GetWithin(waiter, kTimeout);
        GetWithin(consumer, kTimeout);
        EXPECT_EQ(handler->Seen().size(), c.delivered);
        EXPECT_TRUE(log.Has(std::string("Unhandled exception: ") + c.message));
        EXPECT_FALSE(log.Has("Acquisition finished."));
    }
}

TEST_F(ProducerConsumer, AFailingBufferIsCountedAndTheNextOneStillHandled) {
    vexo_test::LogCapture log(vexo::log::kVerbosityInfo);
    const auto buffers = NumberedBuffers(6);
    auto pc = vexo_impl::IDataProducerConsumer::Create();
    auto handler = std::make_shared<RecordingHandler>();
    // Buffer 2 is 14 bytes long. The total expected below is 12 + 13 + 14 + 15 + 16 + 17 = 87, not
    // the 73 bytes handled without an exception.
    handler->failOn = 2;
    auto consumer = std::async(std::launch::async, [&] { return pc->ConsumeTpx3(handler); });
    auto producer = std::async(std::launch::async, [&] { return pc->Produce(vexo_test::ReplayReceive(buffers)); });
    GetWithin(producer, kTimeout);
    // The dropped buffer's bytes count in the total.
    EXPECT_EQ(GetWithin(consumer, kTimeout), TotalBytes(buffers));
    EXPECT_EQ(handler->Seen(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    const auto failures = pc->GetConsumerFailures();
    EXPECT_EQ(failures.count, 1u);
    EXPECT_EQ(failures.firstMessage, "cannot handle buffer 2");
    EXPECT_TRUE(log.Has("Unhandled exception: cannot handle buffer 2"));
}

TEST_F(ProducerConsumer, Tpx1ConsumerKeepsEachBufferDuringTheCallOnly) {
    const auto buffers = NumberedBuffers(5);
    auto pc = vexo_impl::IDataProducerConsumer::Create();
    auto handler = std::make_shared<Tpx1RecordingHandler>();
    auto producer = std::async(std::launch::async, [&] { return pc->Produce(vexo_test::ReplayReceive(buffers)); });
    // Production ends before consumption starts, so by the last call no other buffer is waiting in
    // the queue to keep the live count above zero.
    GetWithin(producer, kTimeout);
    auto consumer = std::async(std::launch::async, [&] { return pc->ConsumeTpx1(handler); });
    EXPECT_EQ(GetWithin(consumer, kTimeout), TotalBytes(buffers));
    EXPECT_EQ(handler->seen, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(handler->sizes, (std::vector<int>{12, 13, 14, 15, 16}));
    EXPECT_EQ(handler->liveDuringCall, std::vector<bool>(5, true));
}

TEST_F(ProducerConsumer, ProduceNeedsSharedOwnershipAndStillEndsTheConsumer) {
    // Deliberately a local object with no shared_ptr owner, which is why Produce fails with
    // bad_weak_ptr before it delivers anything.
    vexo_impl::DataProducerConsumerImpl unowned;
    EXPECT_THROW(unowned.Produce(vexo_test::ReplayReceive(NumberedBuffers(1))), std::bad_weak_ptr);
    // Starts after Produce has already failed, so the end of the stream must be remembered, not
    // just signalled to a consumer that is waiting. Otherwise this call would wait for data that
    // never comes.
    auto consumer = std::async(std::launch::async, [&] { return unowned.ConsumeTpx3(std::make_shared<RecordingHandler>()); });
    EXPECT_EQ(GetWithin(consumer, kTimeout), 0u);
}

TEST_F(ProducerConsumer, GeneratedShutterThroughTheDataDrivenHandler) {
    vexo_test::StreamOptions options;
    options.seed = 7;
    // Six bytes a packet, so a full buffer holds 5000 packets.
    options.fullBufferBytes = 6 * 5000;
    options.shutterLengthTicks = 200'000;
    const auto shutter = vexo_test::GenerateShutter(options);
    std::vector<std::vector<std::byte>> buffers;
    for (std::size_t i = 0; i < shutter.bufferSizes.size(); ++i) buffers.push_back(shutter.BufferBytes(i));

    std::vector<vexo_test::ExpectedHit> hits;  // only touched on the consumer thread until it ends
    auto handler = vexo_pipeline::Tpx3DataFactory::CreateTpx3DdToaTotHandler(
        [&](vexo_sdkcpp::IAcquisitionData& data) {
            auto& p = data.GetTpx3AcqPktDataImpl();
            // The packets come as an untyped pointer, so this record type has to match the mode of
            // the handler created above. The fields are copied out during the callback and no
            // pointer into the data is kept.
            const auto* r = static_cast<const toa_tot_struct*>(p.GetTpx3Packets());
            for (std::size_t i = 0; i < p.GetTpx3PacketCount(); ++i) hits.push_back({r[i].address, r[i].tot, r[i].toa});
        },
        static_cast<int>(options.fullBufferBytes));
    auto pc = vexo_impl::IDataProducerConsumer::Create();
    auto consumer = std::async(std::launch::async, [&] { return pc->ConsumeTpx3(handler); });
    auto producer = std::async(std::launch::async, [&] { return pc->Produce(vexo_test::ReplayReceive(buffers)); });
    GetWithin(producer, kTimeout);
    EXPECT_EQ(GetWithin(consumer, kTimeout), shutter.stream.size());
    // Compares order as well as content, so hits swapped across a buffer boundary would show.
    EXPECT_EQ(hits, shutter.hits);
    EXPECT_EQ(pc->GetConsumerFailures().count, 0u);
}

// The queue between the stream and the consumer holds at most its limit: a completion that
// finds it full waits for the consumer, which holds back the stream instead of queueing without
// bound. Nothing is lost or reordered on the way.
class BoundedQueue : public ProducerConsumer {
protected:
    // All buffers have the same size, so the limit given in bytes, 3 * 40 = 120, is exactly three
    // buffers and the tests can reason in whole buffers.
    static constexpr std::size_t kBufferBytes = 40;
    static constexpr std::size_t kLimitBuffers = 3;
    // Longer than any test here runs: the bound must hold however slowly the consumer runs.
    static constexpr auto kNoGivingUp = std::chrono::milliseconds(120'000);

    static std::vector<std::vector<std::byte>> Buffers(std::size_t count) {
        std::vector<std::vector<std::byte>> buffers;
        for (std::size_t i = 0; i < count; ++i) buffers.emplace_back(kBufferBytes, static_cast<std::byte>(i));
        return buffers;
    }
    static std::shared_ptr<vexo_impl::IDataProducerConsumer> Create() {
        return vexo_impl::IDataProducerConsumer::Create(kLimitBuffers * kBufferBytes, kNoGivingUp);
    }
    // Polls until `done` holds, for at most the test's time-out.
    template <typename F>
    static bool Eventually(F done) {
        const auto until = std::chrono::steady_clock::now() + kTimeout;
        while (!done()) {
            // The clock is read only after the condition has failed, so the condition is tested at
            // least once and success wins over the time-out.
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
};

// A handler that blocks on each buffer until the test lets it go, and counts the buffers
// alive at each call: those queued, the one in hand and the one the stream is holding.
class GatedHandler final : public vexo_pipeline::ITpx3DataHandler {
public:
    void OnData(vexo_pipeline::DataBuffer buffer, int) override {
        {
            std::unique_lock lock(mutex_);
            // Recorded before blocking, so Seen() includes the buffer in hand while the handler is
            // still stalled on it.
            seen_.push_back(static_cast<int>(buffer.get()[0]));
            maxLive_ = std::max(maxLive_, vexo_test::GetBufferCounts().Live());
            // Waiting releases the mutex, so the test thread can call Pass, OpenGate, Seen and
            // MaxLive meanwhile. The buffer is a parameter and stays alive until OnData returns,
            // so it counts as live for the whole stall.
            open_.wait(lock, [&] { return passes_ > 0 || gateOpen_; });
            // Each pass lets one buffer through. Passes given early are stored in the counter, so
            // none is lost if the handler is not waiting yet.
            if (!gateOpen_) --passes_;
        }
    }
    void Pass(int n) {
        std::lock_guard lock(mutex_);
        passes_ += n;
        open_.notify_all();
    }
    void OpenGate() {
        std::lock_guard lock(mutex_);
        // The gate stays open for good: later buffers go straight through and use up no passes.
        gateOpen_ = true;
        open_.notify_all();
    }
    std::vector<int> Seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::size_t MaxLive() {
        std::lock_guard lock(mutex_);
        return maxLive_;
    }

private:
    std::mutex mutex_;
    std::condition_variable open_;
    std::vector<int> seen_;
    std::size_t maxLive_ = 0;
    int passes_ = 0;
    bool gateOpen_ = false;
};

TEST_F(BoundedQueue, ASlowConsumerHoldsBackTheStreamAndGetsEveryBufferInOrder) {
    const auto buffers = Buffers(60);
    auto pc = Create();
    auto handler = std::make_shared<GatedHandler>();
    auto consumer = std::async(std::launch::async, [&] { return pc->ConsumeTpx3(handler); });
    auto producer = std::async(std::launch::async, [&] { return pc->Produce(vexo_test::ReplayReceive(buffers)); });
    // The consumer holds the first buffer: the stream fills the queue and then waits.
    ASSERT_TRUE(Eventually([&] { return vexo_test::GetBufferCounts().made >= 1 + kLimitBuffers + 1; }));
    for (int i = 0; i < 20; ++i) {
        // The stream cannot get further ahead than the queue's room while the consumer stalls.
        EXPECT_LE(vexo_test::GetBufferCounts().Live(), 1 + kLimitBuffers + 1);
        // Certain, not a matter of timing: in round i at most i buffers have been let through, so
        // at most i + 5 were made. That is 24 in the last round, out of 60. With far fewer buffers
        // the stream could end inside this loop.
        EXPECT_NE(producer.wait_for(0s), std::future_status::ready);
        handler->Pass(1);
        std::this_thread::sleep_for(1ms);
    }
    handler->OpenGate();
    // The end of the stream leaves a full queue behind; the consumer still drains it.
    EXPECT_EQ(GetWithin(producer, kTimeout), TotalBytes(buffers));
    EXPECT_EQ(GetWithin(consumer, kTimeout), TotalBytes(buffers));
    std::vector<int> expected(buffers.size());
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<int>(i);
    EXPECT_EQ(handler->Seen(), expected);
    EXPECT_LE(handler->MaxLive(), 1 + kLimitBuffers + 1);
    EXPECT_EQ(pc->GetConsumerFailures().count, 0u);
}

// An abort or a close calls off the waiting: the stream goes on (here to its end) while the
// consumer is still stalled, and every buffer still reaches the handler afterwards.
TEST_F(BoundedQueue, StopWaitingForRoomReleasesAStreamWaitingOnAStalledConsumer) {
    const auto buffers = Buffers(30);
    auto pc = Create();
    auto handler = std::make_shared<GatedHandler>();
    auto consumer = std::async(std::launch::async, [&] { return pc->ConsumeTpx3(handler); });
    auto producer = std::async(std::launch::async, [&] { return pc->Produce(vexo_test::ReplayReceive(buffers)); });
    // Five buffers: one in the handler, three queued and one the stream holds while it waits for
    // room. `made` counts buffers ever made, and nothing has been let through yet.
    ASSERT_TRUE(Eventually([&] { return vexo_test::GetBufferCounts().made >= 1 + kLimitBuffers + 1; }));
    EXPECT_NE(producer.wait_for(0s), std::future_status::ready) << "the stream did not wait for room";
    pc->StopWaitingForRoom();
    // The producer finishes with the gate still closed, so the queue now holds 29 buffers, well
    // beyond its limit of three, and the consumer has the other one.
    EXPECT_EQ(GetWithin(producer, kTimeout), TotalBytes(buffers));
    EXPECT_EQ(handler->Seen().size(), 1u) << "the consumer was still held";
    pc->StopWaitingForRoom();  // again: harmless
    handler->OpenGate();
    EXPECT_EQ(GetWithin(consumer, kTimeout), TotalBytes(buffers));
    EXPECT_EQ(handler->Seen().size(), buffers.size());
}

// A failure of the stream while it waits for room ends both sides; what was queued is
// still handed over.
TEST_F(BoundedQueue, AFailingStreamEndsBothSidesWithAFullQueue) {
    vexo_test::ReplayOptions options;
    options.failAfterBuffers = 10;
    auto pc = Create();
    auto handler = std::make_shared<GatedHandler>();
    auto consumer = std::async(std::launch::async, [&] { return pc->ConsumeTpx3(handler); });
    auto producer =
        std::async(std::launch::async, [&] { return pc->Produce(vexo_test::ReplayReceive(Buffers(30), options)); });
    ASSERT_TRUE(Eventually([&] { return vexo_test::GetBufferCounts().made >= 1 + kLimitBuffers + 1; }));
    // Needed to reach the failure at all: with the gate closed the stream would stay blocked at
    // its fifth buffer and never get to the tenth.
    handler->OpenGate();
    EXPECT_THROW(GetWithin(producer, kTimeout), std::runtime_error);
    // The total covers the ten buffers delivered before the failure, 400 bytes, and the consumer
    // returns normally while the producer throws.
    EXPECT_EQ(GetWithin(consumer, kTimeout), 10 * kBufferBytes);
    EXPECT_EQ(handler->Seen().size(), 10u);
}

// Several decoders share the process's arena: blocks handed to different threads never
// overlap, and every byte comes back.
TEST(ArenaShared, ConcurrentUsersNeverShareABlock) {
    Tpx3Pipeline::RawPacketConverter::Arena arena(std::size_t{64} << 20, std::size_t{4} << 20);
    std::vector<std::future<bool>> workers;
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by value because the loop changes it while the workers run; the arena is
        // shared by reference and outlives their futures.
        workers.push_back(std::async(std::launch::async, [&arena, t] {
            for (int round = 0; round < 200; ++round) {
                // Sizes cycle through 64, 128, 192, 256 and 320 KiB, shifted by thread so that
                // neighbours ask for different sizes. At most 4 * 320 KiB are held at once, far
                // less than either size given to the arena, so a null block counts as a failure.
                const std::size_t n = (std::size_t{1} << 16) * (1 + (round + t) % 5);
                std::byte* block = arena.Allocate(n);
                if (block == nullptr) return false;
                // Each thread has its own range of 50 marks, from 0 to 49 for the first up to 150
                // to 199 for the last, all within a byte. Thread 2 in round 73 writes 100 + 23 =
                // 123, which no other thread uses, so an overlap shows as a foreign value.
                const auto mark = static_cast<std::byte>(t * 50 + round % 50);
                std::memset(block, static_cast<int>(mark), n);
                // Gives the other threads a chance to write between the fill and the check, when
                // an overlapping block would be overwritten.
                std::this_thread::yield();
                // Samples one byte in every 4096 and also the last byte, which this stride does
                // not reach.
                for (std::size_t i = 0; i < n; i += 4096)
                    if (block[i] != mark || block[n - 1] != mark) return false;
                arena.Deallocate(block, n);
            }
            return true;
        }));
    }
    for (auto& worker : workers) EXPECT_TRUE(GetWithin(worker, kTimeout));
    // Read after all workers have ended, so the counters are settled and must be back at zero.
    EXPECT_EQ(arena.BytesInUse(), 0u);
    EXPECT_EQ(arena.BlocksInUse(), 0u);
}

}  // namespace

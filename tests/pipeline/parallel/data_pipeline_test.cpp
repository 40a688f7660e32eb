// The pipeline machinery with small steps of the test's own, so that order, stop and the
// failure paths are checked apart from decoding.
#include "Tpx3Pipeline/parallel/data_pipeline.hpp"
#include "Tpx3Pipeline/parallel/scratch_pool.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <oneapi/tbb/global_control.h>

#include <gtest/gtest.h>

#include "test_kit/time_limit.hpp"

namespace {

using namespace std::chrono_literals;
using namespace Tpx3Pipeline;

constexpr auto kTimeout = 20s;

struct Record {
    std::uint8_t kind = kEntryData;
    int value = -1;
    static Record End() { return Record{kEntryEnd, -1}; }
};

int ValueOf(const Common::DataEntryOutput& e) {
    int v = -1;
    if (e.data && e.size >= int(sizeof v)) std::memcpy(&v, e.data.get(), sizeof v);
    return v;
}

// Parallel middle step: holds each entry for a random moment so that tokens overtake each
// other, sees every kind that enters the chain, and throws on one chosen value.
class ShuffleStep : public GuardedStep {
public:
    struct ConstructorArgs {
        int throwOn = -1;
        std::atomic<int>* endEntriesSeen = nullptr;
    };
    explicit ShuffleStep(ConstructorArgs args) : args_(args) {}

    oneapi::tbb::filter<Token<Common::DataEntryOutput>, Token<Common::DataEntryOutput>> CreateFilter() {
        return MakeGuardedFilter<Common::DataEntryOutput, Common::DataEntryOutput>(
            oneapi::tbb::filter_mode::parallel, guard_, [this](std::unique_ptr<Common::DataEntryOutput> e) {
                if (e->kind == kEntryEnd && args_.endEntriesSeen) ++*args_.endEntriesSeen;
                const int v = ValueOf(*e);
                if (v >= 0 && v == args_.throwOn) throw std::runtime_error("bad buffer");
                thread_local std::minstd_rand rng(std::random_device{}());
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
                return e;
            });
    }

private:
    ConstructorArgs args_;
};

class CollectFinalStep : public GuardedStep {
public:
    using Output = Record;
    using OutputQueue = BlockingQueue<5000, Record>;
    struct ConstructorArgs {
        OutputQueue& queue;
    };
    explicit CollectFinalStep(ConstructorArgs args) : queue_(args.queue) {}

    oneapi::tbb::filter<Token<Common::DataEntryOutput>, void> CreateFilter() {
        return MakeGuardedSink<Common::DataEntryOutput>(
            oneapi::tbb::filter_mode::serial_in_order, guard_,
            [this](std::unique_ptr<Common::DataEntryOutput> e) {
                queue_.Push(Record{e->kind, ValueOf(*e)});
            });
    }

private:
    OutputQueue& queue_;
};

using TestPipeline = DataPipeline<DataEntryStep, ShuffleStep, CollectFinalStep>;

TestPipeline MakePipeline(ShuffleStep::ConstructorArgs shuffle = {}) {
    auto input = std::make_unique<DataEntryStep::InputQueue>(DataEntryStep::kInputDepth);
    auto output = std::make_unique<CollectFinalStep::OutputQueue>(TestPipeline::kOutputDepth);
    auto& in = *input;
    auto& out = *output;
    return TestPipeline(std::move(input), std::move(output), DataEntryStep::ConstructorArgs{in},
                        shuffle, CollectFinalStep::ConstructorArgs{out});
}

// Buffers that count their releases, to show each is freed exactly once.
struct BufferLedger {
    std::atomic<int> freed{0};
    DataEntryStep::DataEntry Make(int value, std::uint8_t kind = kEntryData) {
        auto* bytes = new std::byte[sizeof(int)];
        std::memcpy(bytes, &value, sizeof value);
        return DataEntryStep::DataEntry{
            kind, std::shared_ptr<std::byte>(bytes, [this](std::byte* p) {
                delete[] p;
                ++freed;
            }),
            int(sizeof(int))};
    }
};

std::vector<Record> DrainUntilFinal(CollectFinalStep::OutputQueue& queue) {
    std::vector<Record> out;
    while (true) {
        auto r = queue.PopFor(kTimeout);
        if (!r) {
            ADD_FAILURE() << "no final record within the time-out";
            return out;
        }
        out.push_back(*r);
        if (IsFinalKind(r->kind)) return out;
    }
}

class DataPipelineTest : public ::testing::TestWithParam<int> {
protected:
    // Parallelism 1 and several threads: the results must not depend on it.
    oneapi::tbb::global_control limit{oneapi::tbb::global_control::max_allowed_parallelism,
                                      std::size_t(GetParam())};
};

TEST_P(DataPipelineTest, IdleStopYieldsExactlyOneFinalOutput) {
    std::atomic<int> endSeen{0};
    auto pipeline = MakePipeline({-1, &endSeen});
    auto run = std::async(std::launch::async, [&] { pipeline.Start(); });
    EXPECT_TRUE(pipeline.Stop());
    vexo_test::FinishWithin(vexo_test::kHangLimit, "waiting for run", [&] { run.wait(); });
    run.get();
    auto records = DrainUntilFinal(pipeline.OutputQueueRef());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, kEntryStop);
    EXPECT_FALSE(pipeline.OutputQueueRef().PopFor(20ms)) << "nothing after the stop output";
    EXPECT_EQ(endSeen.load(), 0) << "the end entry must never reach a filter";
}

TEST_P(DataPipelineTest, KeepsArrivalOrderWithManyTokens) {
    BufferLedger ledger;
    constexpr int kCount = 600;
    {
        auto pipeline = MakePipeline();
        auto run = std::async(std::launch::async, [&] { pipeline.Start(); });
        // The reader runs alongside: the bounded output queue needs one.
        auto reader = std::async(std::launch::async, [&] { return DrainUntilFinal(pipeline.OutputQueueRef()); });
        for (int i = 0; i < kCount; ++i)
            ASSERT_TRUE(pipeline.Input().Push(ledger.Make(i, i % 7 == 6 ? kEntryLast : kEntryData)));
        pipeline.Stop();
        vexo_test::FinishWithin(vexo_test::kHangLimit, "waiting for run", [&] { run.wait(); });
        run.get();
        vexo_test::FinishWithin(vexo_test::kHangLimit, "waiting for reader", [&] { reader.wait(); });
        auto records = reader.get();
        ASSERT_EQ(records.size(), std::size_t(kCount) + 1);
        for (int i = 0; i < kCount; ++i) {
            ASSERT_EQ(records[i].value, i);
            ASSERT_EQ(records[i].kind, i % 7 == 6 ? kEntryLast : kEntryData);
        }
        EXPECT_EQ(records.back().kind, kEntryStop);
        EXPECT_EQ(ledger.freed.load(), kCount) << "each buffer is released once it has passed";
    }
    EXPECT_EQ(ledger.freed.load(), kCount);
}

TEST_P(DataPipelineTest, FilterFailureEndsThePipelineAndRefusesInput) {
    BufferLedger ledger;
    constexpr int kCount = 40;
    {
        auto pipeline = MakePipeline({17, nullptr});
        auto run = std::async(std::launch::async, [&] { pipeline.Start(); });
        // The output queue is bounded: its reader runs alongside, as in a handler.
        auto reader = std::async(std::launch::async, [&] { return DrainUntilFinal(pipeline.OutputQueueRef()); });
        for (int i = 0; i < kCount; ++i) pipeline.Input().Push(ledger.Make(i));
        vexo_test::FinishWithin(vexo_test::kHangLimit, "waiting for run", [&] { run.wait(); });
        EXPECT_THROW(run.get(), std::runtime_error);

        vexo_test::FinishWithin(vexo_test::kHangLimit, "waiting for reader", [&] { reader.wait(); });
        auto records = reader.get();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().kind, kEntryEnd) << "a failed run still ends its output";
        for (std::size_t i = 0; i + 1 < records.size(); ++i) {
            EXPECT_EQ(records[i].value, int(i));
            EXPECT_LT(records[i].value, 17);
        }
        // Nobody reads the input any more: writers and the stop must not wait.
        auto late = std::async(std::launch::async, [&] {
            for (int i = 0; i < 200; ++i) pipeline.Input().Push(ledger.Make(1000 + i));
            return pipeline.Stop();
        });
        vexo_test::FinishWithin(vexo_test::kHangLimit, "waiting for late", [&] { late.wait(); });
        EXPECT_FALSE(late.get());
    }
    EXPECT_EQ(ledger.freed.load(), kCount + 200) << "every buffer is released, queued or refused";
}

TEST_P(DataPipelineTest, CancelEndsAnIdlePipeline) {
    auto pipeline = MakePipeline();
    auto run = std::async(std::launch::async, [&] { pipeline.Start(); });
    EXPECT_EQ(run.wait_for(50ms), std::future_status::timeout) << "an idle pipeline waits for input";
    pipeline.Cancel();
    vexo_test::FinishWithin(vexo_test::kHangLimit, "waiting for run", [&] { run.wait(); });
    run.get();
    auto records = DrainUntilFinal(pipeline.OutputQueueRef());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, kEntryEnd);
    EXPECT_FALSE(pipeline.Stop());
}

TEST_P(DataPipelineTest, CancelBeforeStartReturnsAtOnce) {
    auto pipeline = MakePipeline();
    pipeline.Cancel();
    auto run = std::async(std::launch::async, [&] { pipeline.Start(); });
    vexo_test::FinishWithin(vexo_test::kHangLimit, "waiting for run", [&] { run.wait(); });
    run.get();
    EXPECT_EQ(DrainUntilFinal(pipeline.OutputQueueRef()).back().kind, kEntryEnd);
}

INSTANTIATE_TEST_SUITE_P(Parallelism, DataPipelineTest, ::testing::Values(1, 4));

// Scratch outlives the thread that used it: the next thread's lease finds it as it was left,
// two threads at once never share one, and a lease inside a lease on one thread is the same.
TEST(ScratchPool, ScratchOutlivesItsThreadAndIsNeverShared) {
    struct Scratch {
        std::vector<int> values;
    };
    using Pool = ScratchPool<Scratch>;
    Scratch* first = nullptr;
    vexo_test::FinishWithin(30s, "a thread that fills its scratch", [&] {
        std::thread([&] {
            const Pool::Lease lease;
            lease->values.assign(1000, 7);
            first = &*lease;
            const Pool::Lease inner;
            EXPECT_EQ(&*inner, first);
            EXPECT_EQ(&Pool::Current(), first);
        }).join();
        return 0;
    });
    ASSERT_NE(first, nullptr);
    // Leases held on two threads at once: what each got, and whether one of them was the
    // first thread's scratch as that thread left it.
    auto twoAtOnce = [&](const char* what) {
        std::promise<void> held, release;
        Scratch* theirs = nullptr;
        Scratch* mine = nullptr;
        bool firstIntact = false;
        vexo_test::FinishWithin(30s, what, [&] {
            std::thread other([&] {
                const Pool::Lease lease;
                theirs = &*lease;
                held.set_value();
                release.get_future().wait();
            });
            held.get_future().wait();
            {
                const Pool::Lease lease;
                mine = &*lease;
                Scratch* const kept = mine == first ? mine : theirs == first ? theirs : nullptr;
                firstIntact = kept != nullptr && kept->values == std::vector<int>(1000, 7);
            }
            release.set_value();
            other.join();
            return 0;
        });
        EXPECT_NE(mine, theirs) << what << ": two threads at once share one scratch";
        return firstIntact;
    };
    // The pool holds only the first thread's scratch: one of the two gets it.
    EXPECT_TRUE(twoAtOnce("two threads after the first one ended"));
    // Now it holds two: again one of them is the first, untouched by the other thread.
    EXPECT_TRUE(twoAtOnce("two more threads"));
}

}  // namespace

/*
 * Checks a bounded queue in which a full queue makes Push wait, an empty one makes Pop wait, and
 * Close ends both waits. A call expected to block runs in std::async while the test thread watches
 * it for a short time, then pops or closes to release it. The wait for its end goes through
 * FinishWithin with a time limit before the result is taken.
 */
#include "Tpx3Pipeline/parallel/blocking_queue.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_kit/time_limit.hpp"

namespace {

using namespace std::chrono_literals;
using Tpx3Pipeline::BlockingQueue;

constexpr auto kTimeout = 10s;
// Long enough for a wrongly returning push to show, short enough to keep the suite quick.
constexpr auto kStillBlocked = 150ms;

TEST(BlockingQueue, FullQueueBlocksUntilOnePop) {
    BlockingQueue<5000, int> queue;
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(queue.Push(int(i)));
    EXPECT_EQ(queue.Size(), 5000u);

    auto pushed = std::async(std::launch::async, [&] { return queue.Push(5000); });
    EXPECT_EQ(pushed.wait_for(kStillBlocked), std::future_status::timeout)
        << "a push into a full queue returned";

    auto first = queue.PopFor(kTimeout);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 0);
    vexo_test::FinishWithin(vexo_test::kHangLimit, "waiting for pushed", [&] { pushed.wait(); });
    EXPECT_TRUE(pushed.get());
    // Entry 5000, pushed from the waiting thread, has to come out last, behind the 4999 stored
    // before it.
    for (int i = 1; i <= 5000; ++i) {
        auto v = queue.PopFor(kTimeout);
        ASSERT_TRUE(v);
        ASSERT_EQ(*v, i);
    }
    EXPECT_FALSE(queue.PopFor(1ms));
}

TEST(BlockingQueue, CapacityBelowRingSizeBoundsEntries) {
    BlockingQueue<5000, int> queue(3);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.Push(int(i)));
    auto pushed = std::async(std::launch::async, [&] { return queue.Push(3); });
    EXPECT_EQ(pushed.wait_for(kStillBlocked), std::future_status::timeout);
    ASSERT_TRUE(queue.PopFor(kTimeout));
    vexo_test::FinishWithin(vexo_test::kHangLimit, "waiting for pushed", [&] { pushed.wait(); });
    EXPECT_TRUE(pushed.get());
    // One entry popped and one let in leaves 3 - 1 + 1 = 3, although the ring has room for 5000.
    EXPECT_EQ(queue.Size(), 3u);
}

TEST(BlockingQueue, RefusesCapacityOutsideTheRing) {
    // The extra parentheses keep the comma in the template arguments from splitting the macro's
    // arguments. The capacities tried lie just outside 1 to 4.
    EXPECT_THROW((BlockingQueue<4, int>(0)), std::invalid_argument);
    EXPECT_THROW((BlockingQueue<4, int>(5)), std::invalid_argument);
}

TEST(BlockingQueue, CloseReleasesAWaitingWriterAndKeepsTheEntry) {
    BlockingQueue<2, std::unique_ptr<int>> queue;
    ASSERT_TRUE(queue.Push(std::make_unique<int>(1)));
    ASSERT_TRUE(queue.Push(std::make_unique<int>(2)));
    auto entry = std::make_unique<int>(3);
    // The lambda holds entry by reference, so this thread may look at it again only once pushed
    // has finished.
    auto pushed = std::async(std::launch::async, [&] { return queue.Push(std::move(entry)); });
    EXPECT_EQ(pushed.wait_for(kStillBlocked), std::future_status::timeout);
    queue.Close();
    vexo_test::FinishWithin(vexo_test::kHangLimit, "waiting for pushed", [&] { pushed.wait(); });
    EXPECT_FALSE(pushed.get());
    ASSERT_TRUE(entry) << "a refused entry stays with the caller";
    EXPECT_EQ(*entry, 3);
    // Both slots are still taken here, so this push would wait for ever if a full queue counted
    // before a closed one.
    EXPECT_FALSE(queue.Push(std::make_unique<int>(4)));

    // What was stored before the close is still handed out, then nothing, without blocking.
    auto a = queue.PopFor(kTimeout);
    auto b = queue.PopFor(kTimeout);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(**a, 1);
    EXPECT_EQ(**b, 2);
    auto none = std::async(std::launch::async, [&] { return queue.Pop(); });
    vexo_test::FinishWithin(vexo_test::kHangLimit, "waiting for none", [&] { none.wait(); });
    EXPECT_FALSE(none.get());
    EXPECT_FALSE(queue.Pop()) << "later pops return at once as well";
}

TEST(BlockingQueue, CloseWakesASleepingReader) {
    BlockingQueue<8, int> queue;
    auto popped = std::async(std::launch::async, [&] { return queue.Pop(); });
    EXPECT_EQ(popped.wait_for(kStillBlocked), std::future_status::timeout);
    queue.Close();
    vexo_test::FinishWithin(vexo_test::kHangLimit, "waiting for popped", [&] { popped.wait(); });
    EXPECT_FALSE(popped.get());
}

TEST(BlockingQueue, DestroysWhatIsLeft) {
    auto counter = std::make_shared<int>(0);
    {
        BlockingQueue<8, std::shared_ptr<int>> queue;
        for (int i = 0; i < 5; ++i) queue.Push(std::shared_ptr<int>(counter));
        EXPECT_EQ(counter.use_count(), 6);
        // The returned entry is a temporary that dies with this statement, so the count drops from
        // 6 to 5 only if the ring slot kept no copy.
        queue.Pop();
        EXPECT_EQ(counter.use_count(), 5);
    }
    EXPECT_EQ(counter.use_count(), 1);
}

// One writer, one reader, the ring wrapping many times: every entry arrives once, in order.
TEST(BlockingQueue, HandsOverInOrderAcrossThreads) {
    constexpr int kCount = 200000;
    // The 200000 entries go round the ring of 64 slots 3125 times, and the limit of 17 makes a
    // fast writer wait well before the ring itself is full.
    BlockingQueue<64, std::unique_ptr<int>> queue(17);
    auto writer = std::async(std::launch::async, [&] {
        for (int i = 0; i < kCount; ++i)
            if (!queue.Push(std::make_unique<int>(i))) return false;
        return true;
    });
    for (int i = 0; i < kCount; ++i) {
        auto v = queue.PopFor(kTimeout);
        ASSERT_TRUE(v && *v) << "entry " << i << " missing";
        ASSERT_EQ(**v, i);
    }
    vexo_test::FinishWithin(vexo_test::kHangLimit, "waiting for writer", [&] { writer.wait(); });
    EXPECT_TRUE(writer.get());
}

}  // namespace

/*
 * Exercises a bounded first-in first-out ring directly, with no logger on top. Producers push with
 * a deadline and learn whether the item went in, time ran out or the queue was closed; the
 * consumer waits for a limited time and gets an empty optional when nothing came. A lower layer
 * lets a producer take the lock, check for room and add items itself. Closing turns producers away
 * but leaves queued items for the consumer. The last two tests add threads to check waiting and
 * order; the others run on one.
 */
#include "logger_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vexo_sdkcpp::impl::Queue;
using Clock = std::chrono::steady_clock;

// The result type is nested in Queue<T>, so it is spelled per element type, and the dependent name
// needs `typename`.
template <typename T>
using Result = typename Queue<T>::PushResult;

constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

TEST(LoggerQueue, CapacityIsChecked) {
    EXPECT_THROW(
        {
            try {
                // The inner catch checks the message and rethrows, so that EXPECT_THROW can still
                // check the type.
                Queue<int> q(0);
            } catch (const std::logic_error& e) {
                EXPECT_STREQ(e.what(),
                             "Capacity must be a positive number; Heap allocations require capacity argument");
                throw;
            }
        },
        std::logic_error);
    // The spare slot and the padding at both ends must still fit in std::size_t.
    for (std::size_t capacity : {kMax, kMax - 1, kMax - 16, kMax - 2 * 64}) {
        // kMax plus the spare slot wraps around to 0, which would look like a tiny queue if only
        // the sum were checked. kMax - 1 gives exactly kMax slots: no wrap yet, but no space for
        // the padding.
        SCOPED_TRACE(capacity);
        EXPECT_THROW(
            {
                try {
                    Queue<char> q(capacity);
                } catch (const std::overflow_error& e) {
                    EXPECT_STREQ(e.what(), "Capacity with padding exceeds std::size_t. Reduce size of queue.");
                    throw;
                }
            },
            std::overflow_error);
    }
}

TEST(LoggerQueue, FullAndEmpty) {
    Queue<int> q(3);
    EXPECT_EQ(q.capacity(), 3u);
    EXPECT_FALSE(q.TryPopFor(10ms).has_value());
    // A deadline of now is enough while there is room, since it only limits the waiting.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(q.Push(int{i}, Clock::now()), Result<int>::kPushed);
    EXPECT_EQ(q.size(), 3u);
    // A full ring refuses at the deadline instead of waiting on.
    const auto start = Clock::now();
    EXPECT_EQ(q.Push(99, Clock::now() + 20ms), Result<int>::kTimedOut);
    EXPECT_GE(Clock::now() - start, 20ms);
    // The refused 99 must leave no trace: 0, 1 and 2 come out, then nothing.
    for (int i = 0; i < 3; ++i) {
        auto v = q.TryPopFor(1s);
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(*v, i);
    }
    EXPECT_FALSE(q.TryPopFor(10ms).has_value());
    EXPECT_EQ(q.size(), 0u);
}

TEST(LoggerQueue, WrapsAroundInOrder) {
    // Capacity 3 has 4 slots: pushing two and taking two per round walks the indices over the
    // end of the slot array many times, with the ring partly full at each wrap.
    Queue<std::string> q(3);
    // The seed stays one item ahead, so each round takes the ring from one item to three, which is
    // full, and back to one.
    ASSERT_EQ(q.Push("seed", Clock::now()), Result<std::string>::kPushed);
    std::vector<std::string> taken;
    int next = 0;
    for (int round = 0; round < 25; ++round) {
        for (int k = 0; k < 2; ++k) {
            ASSERT_EQ(q.Push(std::to_string(next++), Clock::now()), Result<std::string>::kPushed);
        }
        for (int k = 0; k < 2; ++k) {
            auto v = q.TryPopFor(1s);
            ASSERT_TRUE(v.has_value());
            taken.push_back(*v);
        }
    }
    ASSERT_EQ(taken.front(), "seed");
    // 50 items are taken: the seed, then 0 to 48, so taken[i] holds i - 1. Number 49 is the one
    // left in the ring.
    for (std::size_t i = 1; i < taken.size(); ++i) EXPECT_EQ(taken[i], std::to_string(i - 1));
    EXPECT_EQ(q.size(), 1u);
}

TEST(LoggerQueue, ProducerLockGuardsTheLowLevelPush) {
    Queue<int> q(2);
    auto held = q.LockProducer(Clock::now() + 1s);
    ASSERT_TRUE(held.owns_lock());
    EXPECT_EQ(q.FreeSlotsLocked(held), 2u);
    // A second producer cannot get in while the first holds the lock.
    EXPECT_EQ(q.Push(1, Clock::now() + 10ms), Result<int>::kTimedOut);
    q.EmplaceLocked(held, 7);
    q.EmplaceLocked(held, 8);
    EXPECT_EQ(q.FreeSlotsLocked(held), 0u);
    // The low-level push does not wait for room; on a full ring it throws, so a caller has to
    // check the free slots first.
    EXPECT_THROW(q.EmplaceLocked(held, 9), std::logic_error);
    held.unlock();
    EXPECT_THROW(q.EmplaceLocked(held, 9), std::logic_error);
    EXPECT_EQ(q.TryPopFor(1s).value(), 7);
    EXPECT_EQ(q.TryPopFor(1s).value(), 8);
}

TEST(LoggerQueue, DestroysWhatWasNeverTaken) {
    auto token = std::make_shared<int>(0);
    {
        Queue<std::shared_ptr<int>> q(4);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(q.Push(std::shared_ptr<int>(token), Clock::now()),
                                              Result<std::shared_ptr<int>>::kPushed);
        EXPECT_EQ(q.TryPopFor(1s).value(), token);
        // The token itself plus three pushed copies make four owners; the popped copy is gone by
        // now, which leaves three.
        EXPECT_EQ(token.use_count(), 3);
    }
    EXPECT_EQ(token.use_count(), 1);
}

TEST(LoggerQueue, CloseRefusesAndReleasesWaitingProducers) {
    Queue<int> q(1);
    ASSERT_EQ(q.Push(1, Clock::now()), Result<int>::kPushed);
    // This producer would wait a minute for room; closing must send it away at once.
    auto waiting = std::async(std::launch::async, [&] { return q.Push(2, Clock::now() + 60s); });
    // Gives the producer time to start waiting. If it has not, it finds the queue closed and
    // returns the same result.
    std::this_thread::sleep_for(20ms);
    q.Close();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), Result<int>::kClosed);
    EXPECT_EQ(q.Push(3, Clock::now()), Result<int>::kClosed);
    // The owner's final message still gets in once there is room.
    auto final_push = std::async(std::launch::async, [&] { return q.Push(4, Clock::now() + 60s, true); });
    EXPECT_EQ(q.TryPopFor(1s).value(), 1);
    ASSERT_EQ(final_push.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(final_push.get(), Result<int>::kPushed);
    EXPECT_EQ(q.TryPopFor(1s).value(), 4);
}

TEST(LoggerQueue, ManyProducersOneConsumer) {
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 20000;
    // So small a ring keeps the producers waiting for room and wraps around constantly.
    Queue<std::uint64_t> q(8);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&q, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                // Producer in the upper 32 bits, sequence number in the lower: item 5 of producer
                // 2 is 0x200000005.
                const std::uint64_t v = (static_cast<std::uint64_t>(p) << 32) | static_cast<std::uint64_t>(i);
                while (q.Push(std::uint64_t{v}, Clock::now() + 100ms) != Result<std::uint64_t>::kPushed) {
                }
            }
        });
    }
    std::vector<int> next(kProducers, 0);
    int received = 0;
    bool in_order = true;
    while (received < kProducers * kPerProducer) {
        auto v = q.TryPopFor(10s);
        ASSERT_TRUE(v.has_value()) << "consumer starved after " << received << " items";
        const int p = static_cast<int>(*v >> 32);
        const int i = static_cast<int>(*v & 0xffffffffu);
        ASSERT_LT(p, kProducers);
        // Producers may interleave freely; only the order within each one is fixed.
        in_order = in_order && i == next[p];
        next[p] = i + 1;
        ++received;
    }
    for (auto& t : producers) t.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(next, std::vector<int>(kProducers, kPerProducer));
    EXPECT_FALSE(q.TryPopFor(10ms).has_value());
}

}  // namespace

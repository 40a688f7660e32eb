// Calls on one context from several threads: each handle's text is written under a lock, and
// the text a reader received stays intact while other threads fail and succeed on the same
// handle. Runs under AddressSanitizer in CI, which reports a text freed under its reader.
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "context_fixture.hpp"
#include "fake_services.hpp"
#include "vexo/device_context.h"
#include "vexo_sdkcpp/last_error.hpp"

namespace {

using kit::ContextTest;

thread_local bool t_fail = false;
thread_local std::string t_message;

TEST_F(ContextTest, ConcurrentFailuresNeverTearOrFreeTheTextAReaderHolds) {
    kit::FakeDevice& device = OpenDevice();
    device.script.ThrowsWith("IsDevOpened", [] {
        if (t_fail) throw std::runtime_error(t_message);
    });

    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    const std::string tail = " with a text long enough to live on the heap";
    auto well_formed = [&](const std::string& t) {
        return t.empty() || (t.rfind("failure ", 0) == 0 && t.size() > tail.size() &&
                             t.compare(t.size() - tail.size(), tail.size(), tail) == 0 &&
                             t.find(" of thread ") != std::string::npos);
    };
    std::atomic<int> torn{0}, changed_under_reader{0}, wrong_codes{0};

    auto worker = [&](int id) {
        for (int round = 0; round < kRounds; ++round) {
            t_fail = round % 3 != 0;
            t_message = "failure " + std::to_string(round) + " of thread " + std::to_string(id) +
                        " with a text long enough to live on the heap";
            int opened = 0;
            const int code = vexo_dev_is_opened(ctx, &opened);
            if (code != (t_fail ? -1 : 0)) ++wrong_codes;

            const char* text = nullptr;
            if (vexo_ctx_get_last_error(ctx, &text) != 0 || text == nullptr) {
                ++torn;
                continue;
            }
            const std::string copy(text);
            if (!well_formed(copy)) ++torn;
            // Let the other threads replace the shared text, then look again.
            for (int i = 0; i < 3; ++i) std::this_thread::yield();
            if (copy != text) ++changed_under_reader;
        }
    };

    std::vector<std::future<void>> threads;
    for (int id = 0; id < kThreads; ++id) threads.push_back(std::async(std::launch::async, worker, id));
    for (auto& t : threads) ASSERT_EQ(t.wait_for(std::chrono::seconds(120)), std::future_status::ready);

    EXPECT_EQ(wrong_codes, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(changed_under_reader, 0);
}

// Each thread reads the result of its own calls, and a thread's copy is replaced only by its
// own next read.
TEST(LastErrorText, EachReaderKeepsItsCopyUntilItReadsAgain) {
    vexo::LastError text;
    text.Store(std::make_exception_ptr(std::runtime_error("first")));
    const char* mine = text.Read();
    std::string theirs = std::async(std::launch::async, [&] {
        // A thread that made no call sees no text; its own failure it sees as it was.
        std::string seen = text.Read();
        text.Store(std::make_exception_ptr(std::runtime_error("theirs")));
        return seen + "|" + text.Read();
    }).get();
    EXPECT_EQ(theirs, "|theirs");
    EXPECT_STREQ(mine, "first") << "another thread's failure does not replace this thread's text";
    EXPECT_STREQ(text.Read(), "first");
    mine = text.Read();
    text.Store(std::make_exception_ptr(std::runtime_error("second")));
    EXPECT_STREQ(mine, "first");
    EXPECT_STREQ(text.Read(), "second");
    text.Store(nullptr);
    EXPECT_EQ(text.Text(), "");
    text.Store(std::make_exception_ptr(17));
    EXPECT_EQ(text.Text(), "") << "something that is not a std::exception clears the text";
}

// Every thread reads its own last result on the context, whatever the other threads' calls did
// in between (successes clear, failures set their own texts).
TEST_F(ContextTest, EachThreadReadsTheResultOfItsOwnLastCall) {
    kit::FakeDevice& device = OpenDevice();
    device.script.ThrowsWith("IsDevOpened", [] {
        if (t_fail) throw std::runtime_error(t_message);
    });

    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    std::atomic<int> foreign{0};
    auto worker = [&](int id) {
        for (int round = 0; round < kRounds; ++round) {
            t_fail = (round + id) % 2 == 0;
            t_message = "failure " + std::to_string(round) + " of thread " + std::to_string(id);
            int opened = 0;
            vexo_dev_is_opened(ctx, &opened);
            for (int i = 0; i < 3; ++i) std::this_thread::yield();
            const char* text = nullptr;
            if (vexo_ctx_get_last_error(ctx, &text) != 0 || text != (t_fail ? t_message : std::string()))
                ++foreign;
        }
    };
    std::vector<std::future<void>> threads;
    for (int id = 0; id < kThreads; ++id) threads.push_back(std::async(std::launch::async, worker, id));
    for (auto& t : threads) ASSERT_EQ(t.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(foreign, 0);
}

// What a thread leaves on a handle goes with the thread: many short-lived threads do not make
// the handle hold more, and a handle that ends leaves nothing in the live threads.
TEST(LastErrorText, TextsOfEndedThreadsAreFreed) {
    vexo::LastError text;
    for (int i = 0; i < 200; ++i) {
        std::thread([&] { text.Store(std::make_exception_ptr(std::runtime_error("short-lived"))); }).join();
    }
    EXPECT_EQ(text.ThreadsHolding(), 0u);
    text.Store(std::make_exception_ptr(std::runtime_error("main")));
    EXPECT_EQ(text.ThreadsHolding(), 1u);

    // The same address used by a new handle starts empty on this thread.
    alignas(vexo::LastError) unsigned char storage[sizeof(vexo::LastError)];
    auto* first = new (storage) vexo::LastError();
    first->Store(std::make_exception_ptr(std::runtime_error("old handle")));
    first->~LastError();
    auto* second = new (storage) vexo::LastError();
    EXPECT_STREQ(second->Read(), "");
    second->~LastError();
}

}  // namespace

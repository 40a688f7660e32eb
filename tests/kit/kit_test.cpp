// The kit's own faults would hide others': a hang must end the test, and a capture must see
// exactly the lines of its lifetime and cut-off.
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "test_kit/log_capture.hpp"
#include "test_kit/time_limit.hpp"

namespace {

using namespace std::chrono_literals;

// Covers both ways a step can end in time: the worker's return value and its exception each travel
// through the packaged task's future to the caller. The promise is already set before GetWithin,
// so that call returns at once.
TEST(TimeLimit, ResultsAndExceptionsPassThrough) {
    EXPECT_EQ(vexo_test::FinishWithin(5s, "a quick step", [] { return 7; }), 7);
    EXPECT_THROW(vexo_test::FinishWithin(5s, "a failing step", [] { throw std::runtime_error("x"); }),
                 std::runtime_error);
    std::promise<int> p;
    auto f = p.get_future();
    p.set_value(3);
    EXPECT_EQ(vexo_test::GetWithin(f, 5s), 3);
}

TEST(TimeLimitDeathTest, AHangEndsTheProcessAndNamesTheStep) {
    // The threadsafe style runs the binary again for each death test instead of only forking,
    // which suits a child that starts a worker thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The step sleeps far beyond the 20 ms limit, so FailHang aborts while the worker is still
    // running. The pattern is matched against the child's stderr.
    EXPECT_DEATH(vexo_test::FinishWithin(20ms, "the stuck step", [] { std::this_thread::sleep_for(10s); }),
                 "HANG: the stuck step did not finish within 20 ms");
    // The promise must outlive the wait: destroying it would make the future ready with a
    // broken_promise error, and no hang would be reported.
    EXPECT_DEATH(
        {
            std::promise<void> never;
            auto f = never.get_future();
            vexo_test::GetWithin(f, 20ms, "the unset future");
        },
        "HANG: the unset future did not finish within 20 ms");
}

TEST(LogCapture, SeesTheLinesOfItsLifetimeUpToItsCutOff) {
    // Logged before either capture exists, so neither may show it.
    VEXO_LOG_INFO("before");
    {
        vexo_test::LogCapture info(vexo::log::kVerbosityInfo);
        vexo_test::LogCapture all;
        VEXO_LOG_DEBUG("detail {}", 1);
        VEXO_LOG_WARNING("careful");
        EXPECT_EQ(info.Messages(), (std::vector<std::string>{"careful"}));
        EXPECT_EQ(all.Messages(), (std::vector<std::string>{"detail 1", "careful"}));
        EXPECT_TRUE(all.Has(vexo::log::kVerbosityDebug, "detail 1"));
        // Has compares the verbosity for equality; it is not an upper bound.
        EXPECT_FALSE(all.Has(vexo::log::kVerbosityInfo, "detail 1"));
        EXPECT_TRUE(all.Mentions("aref"));
        EXPECT_EQ(all.CountAt(vexo::log::kVerbosityWarning), 1u);
        EXPECT_EQ(all.Messages(vexo::log::kVerbosityWarning), (std::vector<std::string>{"careful"}));
        // Each capture keeps its own lines, so clearing one leaves the other's single line in
        // place.
        all.Clear();
        EXPECT_TRUE(all.Lines().empty());
        EXPECT_EQ(info.Lines().size(), 1u);
    }
    // The id counter starts at 0, so in a process of its own this case registers info as 0 and all
    // as 1; both destructors must have removed them.
    EXPECT_FALSE(vexo::log::HasSink("test-log-capture-0"));
    EXPECT_FALSE(vexo::log::HasSink("test-log-capture-1"));
}

}  // namespace

// The logger under pressure: a user function that is slow or held, threads that log as fast
// as they can, and a logger stopped in the middle of it. Nothing may hang, and every line is
// either delivered or counted as dropped.
#include "vexo_sdkcpp/logger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log_recorder.hpp"
#include "test_kit/time_limit.hpp"
#include "vexo_log/log.hpp"

namespace {

using namespace std::chrono_literals;
using vexo_sdkcpp::Logger;
using vexo_test::Gate;
using vexo_test::Line;
using vexo_test::FinishWithin;
using vexo_test::Recorder;

constexpr vexo_log_frmt kMessageOnly{false, false, false, true};

// Threads logging as fast as they can until stopped (or for a fixed number of lines).
class Flood {
public:
    Flood(int threads, long lines_each = -1) {
        for (int t = 0; t < threads; ++t) {
            threads_.emplace_back([this, t, lines_each] {
                for (long i = 0; !stop_.load() && (lines_each < 0 || i < lines_each); ++i) {
                    VEXO_LOG_INFO("flood {} {}", t, i);
                    logged_.fetch_add(1);
                }
            });
        }
    }
    ~Flood() { Stop(); }
    void Stop() {
        stop_.store(true);
        Join();
    }
    // Waits for the threads to log all their lines.
    void Join() {
        FinishWithin(10s, "the flood threads", [this] {
            for (auto& th : threads_)
                if (th.joinable()) th.join();
        });
    }
    long logged() const { return logged_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> logged_{0};
    std::vector<std::thread> threads_;
};

class LoggerFlood : public ::testing::Test {
protected:
    void SetUp() override { vexo::log::SetStderrVerbosity(vexo::log::kVerbosityOff); }
};

TEST_F(LoggerFlood, DropsAreCountedAndReportedOnceThereIsRoom) {
    constexpr std::size_t kCapacity = 64;
    constexpr int kThreads = 4;
    constexpr long kEach = 500;
    Gate gate;
    Recorder rec;
    rec.hook = [&](const char* line) {
        if (std::string(line) == "hold\n") gate.Hold();
    };
    Logger logger(kCapacity);
    logger.RegisterUserCallback(&Recorder::Fn, &rec, &kMessageOnly);
    ASSERT_TRUE(rec.WaitForText("User registered callback"));
    VEXO_LOG_INFO("hold");
    ASSERT_TRUE(gate.WaitEntered());

    // The logger thread is held: the ring fills, then every further line is dropped after a
    // bounded wait instead of stalling the threads that log.
    Flood(kThreads, kEach).Join();
    const long calls_held = rec.calls.load();

    gate.Open();
    // The held line and the full ring reach the user; after that the ring is empty.
    ASSERT_TRUE(rec.WaitFor([&](const Line&) { return rec.calls.load() >= calls_held + 1 + long{kCapacity}; }));
    VEXO_LOG_INFO("room again");
    ASSERT_TRUE(rec.WaitForText("room again"));

    const std::vector<Line> lines = rec.Lines();
    const long delivered = static_cast<long>(rec.LinesContaining("flood ").size());
    EXPECT_EQ(delivered, static_cast<long>(kCapacity));
    const auto reports = rec.LinesContaining("dropped");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].text, fmt::format("{} log lines were dropped because the log queue was full\n",
                                           kThreads * kEach - delivered));
    EXPECT_EQ(reports[0].severity, Warning);
    // The report comes right before the line that found room.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2].text, reports[0].text);
    EXPECT_EQ(lines.back().text, "room again\n");
}

TEST_F(LoggerFlood, RegistrationWithAFullQueueGivesUp) {
    constexpr std::size_t kCapacity = 512;
    Gate gate;
    Recorder rec, later;
    rec.hook = [&](const char* line) {
        if (std::string(line) == "hold\n") gate.Hold();
    };
    Logger logger(kCapacity);
    logger.RegisterUserCallback(&Recorder::Fn, &rec, &kMessageOnly);
    ASSERT_TRUE(rec.WaitForText("User registered callback"));
    VEXO_LOG_INFO("hold");
    ASSERT_TRUE(gate.WaitEntered());
    for (std::size_t i = 0; i < kCapacity + 8; ++i) VEXO_LOG_INFO("filler {}", i);

    FinishWithin(10s, "a registration on a full queue", [&] {
        EXPECT_THROW(logger.RegisterUserCallback(&Recorder::Fn, &later, &kMessageOnly), std::runtime_error);
    });
    gate.Open();
    ASSERT_TRUE(rec.WaitForText(fmt::format("filler {}", kCapacity - 1)));
    // With room again a registration goes through, and the refused one never took effect.
    logger.RegisterUserCallback(&Recorder::Fn, &later, &kMessageOnly);
    VEXO_LOG_INFO("for the later function");
    EXPECT_TRUE(later.WaitForText("for the later function"));
    EXPECT_TRUE(later.LinesContaining("filler").empty());
}

TEST_F(LoggerFlood, StopReturnsPromptlyWhileOtherThreadsAndLoggersFlood) {
    // A's user function is slow, so A's ring stays full and the threads that log keep
    // waiting on it; B's is quick.
    Recorder slow, quick;
    slow.hook = [](const char*) { std::this_thread::sleep_for(200us); };
    auto logger_a = std::make_unique<Logger>(512);
    auto logger_b = std::make_unique<Logger>(512);
    logger_a->RegisterUserCallback(&Recorder::Fn, &slow, &kMessageOnly);
    logger_b->RegisterUserCallback(&Recorder::Fn, &quick, &kMessageOnly);

    Flood flood(4);
    ASSERT_TRUE(quick.WaitForText("flood 3 "));
    ASSERT_TRUE(slow.WaitForText("flood "));

    FinishWithin(10s, "stopping a logger during a flood", [&] { logger_b.reset(); });
    const long quick_calls = quick.calls.load();
    const long slow_calls = slow.calls.load();
    // The flood goes on, the other logger keeps delivering, the stopped one never again.
    ASSERT_TRUE(slow.WaitFor([&](const Line&) { return slow.calls.load() > slow_calls + 50; }));
    EXPECT_EQ(quick.calls.load(), quick_calls);

    // Stopping a logger whose own function is the slow one: at most a ring's worth of lines
    // is still delivered.
    FinishWithin(10s, "stopping the slow logger during a flood", [&] { logger_a.reset(); });
    const long slow_final = slow.calls.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(slow.calls.load(), slow_final);
    flood.Stop();
    EXPECT_GT(flood.logged(), 0);
}

TEST_F(LoggerFlood, StopReturnsPromptlyWhileAnotherLoggerIsHeld) {
    // A's thread is held inside its user function: A's ring is full and lines for it are
    // dropped, which must not keep B from stopping.
    Gate gate;
    Recorder held, quick;
    held.hook = [&](const char* line) {
        if (std::string(line) == "hold\n") gate.Hold();
    };
    auto logger_a = std::make_unique<Logger>(512);
    auto logger_b = std::make_unique<Logger>(512);
    logger_a->RegisterUserCallback(&Recorder::Fn, &held, &kMessageOnly);
    logger_b->RegisterUserCallback(&Recorder::Fn, &quick, &kMessageOnly);
    VEXO_LOG_INFO("hold");
    ASSERT_TRUE(gate.WaitEntered());

    Flood flood(4);
    ASSERT_TRUE(quick.WaitFor([&](const Line&) { return flood.logged() > 5000; }, 20000ms));
    FinishWithin(10s, "stopping a logger while another is held", [&] { logger_b.reset(); });
    flood.Stop();
    gate.Open();
    FinishWithin(10s, "stopping the released logger", [&] { logger_a.reset(); });
    EXPECT_EQ(held.LinesContaining("dropped").size(), 1u);
}

}  // namespace

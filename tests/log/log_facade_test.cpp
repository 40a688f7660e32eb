/*
 * Tests the logging facade from the outside: sinks are added, lines are logged through the macros,
 * and what the sinks received is compared. Most cases pass a Capture as user data to CaptureSink,
 * which copies the fields of each message into parallel vectors. The fixture turns stderr off
 * first and removes the sinks "a" and "b" afterwards, because the facade's state is global to the
 * process.
 */
#include "vexo_log/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Capture {
    std::vector<std::string> messages;
    std::vector<int> verbosities;
    std::vector<std::string> preambles;
    std::vector<std::string> indentations;
};

// Appends one entry to each vector, so index i describes the same line in all four. There is no
// lock: the cases that use this sink log from one thread at a time.
void CaptureSink(void* user_data, const vexo::log::Message& m) {
    auto* c = static_cast<Capture*>(user_data);
    c->messages.emplace_back(m.message);
    c->verbosities.push_back(m.verbosity);
    c->preambles.emplace_back(m.preamble);
    c->indentations.emplace_back(m.indentation);
}

class LogFacade : public ::testing::Test {
protected:
    // With stderr off, the cut-off depends on the sinks alone, which the cut-off case relies on.
    void SetUp() override { vexo::log::SetStderrVerbosity(vexo::log::kVerbosityOff); }
    // Removal is by id and also covers a case that stopped early at an ASSERT, whose sink would
    // otherwise keep a pointer to a destroyed local.
    void TearDown() override {
        vexo::log::RemoveSink("a");
        vexo::log::RemoveSink("b");
        vexo::log::SetVerbosityToNameCallback(nullptr);
    }
};

TEST_F(LogFacade, SinkReceivesLinesUpToItsVerbosity) {
    Capture c;
    ASSERT_TRUE(vexo::log::AddSink("a", CaptureSink, &c, vexo::log::kVerbosityInfo));
    VEXO_LOG_INFO("value {}", 42);
    VEXO_LOG_DEBUG("hidden {}", 1);
    VEXO_LOG_ERROR("bad {}", "thing");
    ASSERT_EQ(c.messages, (std::vector<std::string>{"value 42", "bad thing"}));
    // Lower numbers are more severe: info is 0 and error is -2, so both pass a cut-off of 0 while
    // the debug line does not.
    EXPECT_EQ(c.verbosities, (std::vector<int>{0, -2}));
}

TEST_F(LogFacade, CutoffFollowsSinksAndStderr) {
    EXPECT_EQ(vexo::log::CurrentVerbosityCutoff(), vexo::log::kVerbosityOff);
    EXPECT_FALSE(vexo::log::Admits(vexo::log::kVerbosityError));
    Capture c;
    ASSERT_TRUE(vexo::log::AddSink("a", CaptureSink, &c, vexo::log::kVerbosityDebug));
    EXPECT_TRUE(vexo::log::Admits(vexo::log::kVerbosityDebug));
    ASSERT_TRUE(vexo::log::RemoveSink("a"));
    // Once the last sink is gone the cut-off falls back to off, where even a fatal line is not
    // admitted.
    EXPECT_FALSE(vexo::log::Admits(vexo::log::kVerbosityFatal));
}

TEST_F(LogFacade, SinkIdsAreUniqueAndRemovalIsExact) {
    Capture a, b;
    ASSERT_TRUE(vexo::log::AddSink("a", CaptureSink, &a, 9));
    // The refused second registration must leave the first in place, which the successful removal
    // of "a" below confirms.
    EXPECT_FALSE(vexo::log::AddSink("a", CaptureSink, &b, 9));
    ASSERT_TRUE(vexo::log::AddSink("b", CaptureSink, &b, 9));
    EXPECT_TRUE(vexo::log::RemoveSink("a"));
    EXPECT_FALSE(vexo::log::RemoveSink("a"));
    VEXO_LOG_INFO("after");
    EXPECT_TRUE(a.messages.empty());
    EXPECT_EQ(b.messages, std::vector<std::string>{"after"});
}

TEST_F(LogFacade, PreambleCarriesThreadFileAndLevelName) {
    Capture c;
    ASSERT_TRUE(vexo::log::AddSink("a", CaptureSink, &c, 9));
    // The callback maps only -1 to WARN, so finding that name in the preamble shows that it was
    // asked about the warning's own level.
    vexo::log::SetVerbosityToNameCallback([](int v) -> const char* { return v == -1 ? "WARN" : "UNKN"; });
    std::thread t([] {
        vexo::log::SetThreadName("Worker");
        VEXO_LOG_WARNING("w");
    });
    // The join makes the worker's writes to c visible here before they are read.
    t.join();
    ASSERT_EQ(c.preambles.size(), 1u);
    EXPECT_NE(c.preambles[0].find("[Worker"), std::string::npos) << c.preambles[0];
    EXPECT_NE(c.preambles[0].find("log_facade_test.cpp:"), std::string::npos) << c.preambles[0];
    EXPECT_NE(c.preambles[0].find("WARN| "), std::string::npos) << c.preambles[0];
}

TEST_F(LogFacade, ScopeIndentsTheThreadsLines) {
    Capture c;
    ASSERT_TRUE(vexo::log::AddSink("a", CaptureSink, &c, 9));
    {
        VEXO_LOG_SCOPE(0, "outer");
        VEXO_LOG_INFO("inside");
    }
    VEXO_LOG_INFO("outside");
    // The scope's opening line is delivered too, still without indentation; only lines inside the
    // scope get the two spaces, and leaving it adds no line.
    ASSERT_EQ(c.indentations.size(), 3u);
    EXPECT_EQ(c.indentations[0], "");
    EXPECT_EQ(c.indentations[1], "  ");
    EXPECT_EQ(c.indentations[2], "");
}

TEST_F(LogFacade, ConcurrentWritersAndSinkChurnDeliverEveryLineToAStableSink) {
    // Atomic because four writers may be inside the sink at the same time.
    std::atomic<long> count{0};
    auto counting = [](void* ud, const vexo::log::Message&) {
        static_cast<std::atomic<long>*>(ud)->fetch_add(1);
    };
    ASSERT_TRUE(vexo::log::AddSink("a", counting, &count, 9));
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([] { for (int i = 0; i < 2000; ++i) VEXO_LOG_INFO("line {}", i); });
    std::thread churn([] {
        // Declared outside the loop so that the counter outlives each registration of "b" that
        // points to it.
        std::atomic<long> other{0};
        for (int i = 0; i < 200; ++i) {
            vexo::log::AddSink("b", [](void* ud, const vexo::log::Message&) {
                static_cast<std::atomic<long>*>(ud)->fetch_add(1); }, &other, 9);
            vexo::log::RemoveSink("b");
        }
    });
    for (auto& w : writers) w.join();
    churn.join();
    // Four writers of 2000 lines each make 8000; adding and removing "b" meanwhile must neither
    // lose nor repeat a line for "a".
    EXPECT_EQ(count.load(), 8000);
}

}  // namespace

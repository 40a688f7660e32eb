/*
 * Drives loggers on their own, without a context around them. A line logged through the facade is
 * queued by each live logger, whose thread then hands it to the registered function or writes it
 * to standard error. Registrations pass through the same queue, so they apply from their place
 * among the lines. Destroying a logger delivers what is queued before its thread ends, which lets
 * many tests log inside a block and check after it without waiting. A recorder has to be declared
 * before the logger that calls it, because locals are destroyed in reverse order.
 */
#include "vexo_sdkcpp/logger.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <memory>
#include <optional>
#include <cctype>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log_recorder.hpp"
#include "vexo_log/log.hpp"

namespace {

using namespace std::chrono_literals;
using vexo_sdkcpp::Logger;
using vexo_test::Line;
using vexo_test::Recorder;
using vexo_test::StderrCapture;

constexpr vexo_log_frmt kMessageOnly{false, false, false, true};
// Above the longest burst in these tests, 300 lines, so that no line is dropped for lack of room.
constexpr std::size_t kCapacity = 512;

// What follows the facade's default preamble (date, time, uptime, thread, this file and the
// line, the level name, "| "), or nothing when `line` does not start with one for `level`.
std::optional<std::string> AfterPreamble(const std::string& line, const std::string& level) {
    // Each 'd' stands for one digit, and other characters must match as they are. The shape ends
    // at the opening parenthesis because what follows it varies in length.
    const std::string shape = "dddd-dd-dd dd:dd:dd.ddd (";
    if (line.size() < shape.size()) return std::nullopt;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // std::isdigit is undefined for negative values, which a plain char can hold, hence the
        // cast.
        const bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
        if (!ok) return std::nullopt;
    }
    // Each search starts where the previous one matched, so a level name found earlier in the line
    // does not count.
    const std::size_t file = line.find("] ");
    if (file == std::string::npos || line.find("logger_test.cpp:", file) == std::string::npos) return std::nullopt;
    const std::string tag = " " + level + "| ";
    const std::size_t at = line.find(tag, file);
    if (at == std::string::npos) return std::nullopt;
    // Everything after the tag is kept, including indentation and newline: for "... INFO|   flags
    // line\n" the result is "  flags line\n".
    return line.substr(at + tag.size());
}

// Loggers live inside the test bodies, so they are gone before TearDown runs. The facade's
// verbosity is shared by the whole process, which is why each test sets it again.
class LoggerTest : public ::testing::Test {
protected:
    // A context switches the facade's own standard-error output off; the loggers here stand
    // alone, so do the same.
    void SetUp() override { vexo::log::SetStderrVerbosity(vexo::log::kVerbosityOff); }
    // With the facade's own output off, only a logger's sink can raise the cutoff. Any other value
    // here means that a destroyed logger did not remove its sink.
    void TearDown() override { EXPECT_EQ(vexo::log::CurrentVerbosityCutoff(), vexo::log::kVerbosityOff) << "a sink was left behind"; }
};

TEST_F(LoggerTest, FormatFlagsSelectThePartsOfALine) {
    // The newline stays even with every flag off. Switching the message off drops the text but not
    // the indentation, so indentation alone gives "  \n".
    struct Case {
        vexo_log_frmt format;
        bool preamble;
        std::string rest;  // what follows the preamble
    };
    // Inside one scope the indentation is two spaces; the prefix is empty.
    const std::vector<Case> cases = {
        {{false, false, false, true}, false, "flags line\n"},
        {{false, false, false, false}, false, "\n"},
        {{false, false, true, false}, false, "\n"},
        {{false, true, false, false}, false, "  \n"},
        {{false, true, true, true}, false, "  flags line\n"},
        {{true, false, false, false}, true, "\n"},
        {{true, false, false, true}, true, "flags line\n"},
        {{true, true, true, true}, true, "  flags line\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.format.preamble_ << c.format.indentation_ << c.format.prefix_
                                          << c.format.message_);
        Recorder rec;
        {
            Logger logger(kCapacity);
            logger.RegisterUserCallback(&Recorder::Fn, &rec, &c.format);
            VEXO_LOG_SCOPE(vexo::log::kVerbosityInfo, "scope");
            VEXO_LOG_INFO("flags line");
        }  // the stop is queued behind the line, which is delivered first
        // The logger's own announcement of the registration (debug) may come last.
        std::vector<Line> lines = rec.Lines();
        std::erase_if(lines, [](const Line& l) { return l.severity != Info; });
        // back() on an empty vector is undefined, so the test has to stop here if no line came.
        ASSERT_FALSE(lines.empty());
        const std::string& got = lines.back().text;
        if (c.preamble) {
            EXPECT_EQ(AfterPreamble(got, "INFO"), c.rest) << got;
        } else {
            EXPECT_EQ(got, c.rest);
        }
    }
}

TEST_F(LoggerTest, SeverityAndLevelNameFollowTheVerbosity) {
    struct Case {
        int verbosity;
        Severity severity;
        const char* name;
    };
    // Of the values tried, -3 to 0 and 9 have a name of their own. The ones outside or between
    // them, such as -4 and 5, are reported as "UNKN" with Debug severity.
    const std::vector<Case> cases = {
        {-4, Debug, "UNKN"}, {-3, Fatal, "CRIT"}, {-2, Error, "ERR"}, {-1, Warning, "WARN"},
        {0, Info, "INFO"},   {1, Debug, "UNKN"},  {5, Debug, "UNKN"}, {9, Debug, "DBG"},
    };
    Recorder rec;
    const vexo_log_frmt with_preamble{true, false, false, true};
    {
        Logger logger(kCapacity);
        logger.RegisterUserCallback(&Recorder::Fn, &rec, &with_preamble);
        for (const Case& c : cases) VEXO_LOG(c.verbosity, "level {}", c.verbosity);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verbosity);
        const std::string text = fmt::format("level {}\n", c.verbosity);
        std::optional<Line> found;
        // The preamble comes first, so the text is compared with the end of each line. The size
        // check keeps the start position from wrapping below zero on shorter lines. "level 1\n"
        // does not match the end of "level -1\n", so the cases stay apart.
        for (const Line& l : rec.Lines())
            if (l.text.size() >= text.size() && l.text.compare(l.text.size() - text.size(), text.size(), text) == 0)
                found = l;
        // `found` is dereferenced below, so a missing line has to end the test.
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->severity, c.severity);
        EXPECT_EQ(AfterPreamble(found->text, c.name), text) << found->text;
    }
}

TEST_F(LoggerTest, RegistrationAppliesToTheLinesQueuedAfterIt) {
    Recorder first, second;
    const vexo_log_frmt with_preamble{true, false, false, true};
    {
        Logger logger(kCapacity);
        logger.RegisterUserCallback(&Recorder::Fn, &first, &kMessageOnly);
        // The logger announces each registration at debug level, through itself.
        const std::string announcement = fmt::format(
            "User registered callback - function: {}, param: {}, format: {{.preamble = false, "
            ".indentation = false, .prefix = false, .message = true}}\n",
            fmt::ptr(reinterpret_cast<const void*>(&Recorder::Fn)), fmt::ptr(&first));
        // The doubled braces in the pattern come out as single ones. Seeing this line in the
        // recorder also proves that the first registration is in force before anything else is
        // logged.
        ASSERT_TRUE(first.WaitFor([&](const Line& l) { return l.text == announcement; }));
        VEXO_LOG_WARNING("line one");
        // Logged at once, most likely before the logger thread takes the registration: it must
        // still reach the new function in the new format.
        logger.RegisterUserCallback(&Recorder::Fn, &second, &with_preamble);
        // The queue now holds line one, the registration and line two, in that order. Each line
        // must reach the function in force at its own place, however late the logger thread gets
        // to it.
        VEXO_LOG_WARNING("line two");
    }
    const auto one = first.LinesContaining("line one");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].text, "line one\n");
    EXPECT_TRUE(first.LinesContaining("line two").empty());
    EXPECT_TRUE(second.LinesContaining("line one").empty());
    // Nothing is lost while the ring has room, not even the logger's own lines.
    EXPECT_TRUE(first.LinesContaining("dropped").empty());
    EXPECT_TRUE(second.LinesContaining("dropped").empty());
    const auto got = second.LinesContaining("line two");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(AfterPreamble(got[0].text, "WARN"), "line two\n") << got[0].text;
    EXPECT_EQ(got[0].severity, Warning);
}

// The inner registration is made on the logger thread itself. If registering waited for that
// thread to take the request up, the call would wait for itself and hang.
TEST_F(LoggerTest, UserFunctionMayRegisterAnotherFromInside) {
    Recorder first, second;
    Logger logger(kCapacity);
    first.hook = [&](const char* line) {
        // Only the exact line "switch" triggers this, so other lines passing through the hook do
        // not register again.
        if (std::string(line) == "switch\n") logger.RegisterUserCallback(&Recorder::Fn, &second, &kMessageOnly);
    };
    logger.RegisterUserCallback(&Recorder::Fn, &first, &kMessageOnly);
    VEXO_LOG_INFO("switch");
    ASSERT_TRUE(first.WaitForText("switch"));
    VEXO_LOG_INFO("for the second");
    EXPECT_TRUE(second.WaitForText("for the second"));
    EXPECT_TRUE(first.LinesContaining("for the second").empty());
}

TEST_F(LoggerTest, StopDeliversEveryLineQueuedBeforeIt) {
    Recorder rec;
    {
        Logger logger(kCapacity);
        logger.RegisterUserCallback(&Recorder::Fn, &rec, &kMessageOnly);
        // Lines are logged without waiting for delivery, so many are likely still queued when the
        // logger is destroyed at the end of the block.
        for (int i = 0; i < 300; ++i) VEXO_LOG_INFO("pending {}", i);
    }
    const auto got = rec.LinesContaining("pending");
    ASSERT_EQ(got.size(), 300u);
    // Checks the order as well as the number: entry i must be line i.
    for (int i = 0; i < 300; ++i) EXPECT_EQ(got[i].text, fmt::format("pending {}\n", i));
    // "Logger terminated." is logged after the sink is gone.
    EXPECT_TRUE(rec.LinesContaining("Logger terminated.").empty());
}

TEST_F(LoggerTest, UserFunctionRunsOnTheLoggerThreadOnly) {
    // Guards the two sets, since the hook could run on several threads at once if the rule under
    // test were broken.
    std::mutex mutex;
    std::set<std::thread::id> callers;
    std::set<std::string> names;
    Recorder rec;
    rec.hook = [&](const char*) {
        // Linux limits thread names to 16 bytes including the terminator, so 32 is ample.
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard lock(mutex);
        callers.insert(std::this_thread::get_id());
        names.insert(name);
    };
    std::set<std::thread::id> loggers;
    {
        Logger logger(kCapacity);
        logger.RegisterUserCallback(&Recorder::Fn, &rec, &kMessageOnly);
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < 50; ++i) VEXO_LOG_INFO("thread {} line {}", t, i);
            });
            // The id has to be read before the join, after which the thread object no longer has
            // one.
            loggers.insert(threads.back().get_id());
        }
        for (auto& th : threads) th.join();
        // The test's own thread created the logger and registered the function, so it must not be
        // the caller either.
        loggers.insert(std::this_thread::get_id());
    }
    // Three threads with 50 lines each. The logger is gone, so its thread has ended and the sets
    // can be read without the lock.
    EXPECT_EQ(rec.LinesContaining("line ").size(), 150u);
    ASSERT_EQ(callers.size(), 1u);
    EXPECT_EQ(loggers.count(*callers.begin()), 0u);
    EXPECT_EQ(names, std::set<std::string>{"Logger"});
}

TEST_F(LoggerTest, TwoLoggersBothReceiveAndStopIndependently) {
    Recorder a, b;
    // Held by pointer so that one logger can be stopped at a chosen moment while the other runs
    // on.
    auto logger_a = std::make_unique<Logger>(kCapacity);
    auto logger_b = std::make_unique<Logger>(kCapacity);
    logger_a->RegisterUserCallback(&Recorder::Fn, &a, &kMessageOnly);
    logger_b->RegisterUserCallback(&Recorder::Fn, &b, &kMessageOnly);
    VEXO_LOG_ERROR("shared line");
    EXPECT_TRUE(a.WaitForText("shared line"));
    EXPECT_TRUE(b.WaitForText("shared line"));

    logger_a.reset();
    // Read after the stop, so the count is final and any later call would change it.
    const long calls_after_stop = a.calls.load();
    for (int i = 0; i < 20; ++i) VEXO_LOG_ERROR("after a stopped {}", i);
    EXPECT_TRUE(b.WaitForText("after a stopped 19"));
    // Exactly 20 means that B neither lost a line nor got one twice when A's sink was removed.
    EXPECT_EQ(b.LinesContaining("after a stopped").size(), 20u);
    // Stopping A removed A's sink only, and A is never called again.
    EXPECT_EQ(a.calls.load(), calls_after_stop);
    EXPECT_TRUE(a.LinesContaining("after a stopped").empty());
    EXPECT_EQ(b.LinesContaining("shared line").size(), 1u);
    logger_b.reset();
}

TEST_F(LoggerTest, WithoutAFunctionLinesGoToStandardErrorOncePerLogger) {
    StderrCapture capture;
    ASSERT_TRUE(capture.ok());
    {
        Logger first(kCapacity);
        Logger second(kCapacity);
        std::thread([] { VEXO_LOG_WARNING("to stderr from a worker"); }).join();
        // This may return after the first logger's copy. The second can come later, so the copies
        // are counted only after both loggers are destroyed and the capture has stopped.
        EXPECT_TRUE(capture.WaitForText("to stderr from a worker\n"));
    }
    capture.Stop();
    const std::string text = capture.Text();
    EXPECT_EQ(StderrCapture::Count(text, "to stderr from a worker\n"), 2u) << text;
    // A lower bound, because a logger that is already running may also write the start line of the
    // next one.
    EXPECT_GE(StderrCapture::Count(text, "Logger started.\n"), 2u);
}

TEST_F(LoggerTest, NullFunctionSwitchesBackToStandardError) {
    StderrCapture capture;
    ASSERT_TRUE(capture.ok());
    Recorder rec;
    {
        Logger logger(kCapacity);
        logger.RegisterUserCallback(&Recorder::Fn, &rec, &kMessageOnly);
        VEXO_LOG_INFO("for the user");
        // With a format given, a null function is a valid request and the parameter plays no part.
        // No wait is needed around it: the place in the queue decides which line goes where.
        logger.RegisterUserCallback(nullptr, &rec, &kMessageOnly);
        VEXO_LOG_INFO("back on stderr");
    }
    capture.Stop();
    const std::string text = capture.Text();
    EXPECT_EQ(StderrCapture::Count(text, "back on stderr\n"), 1u) << text;
    EXPECT_EQ(StderrCapture::Count(text, "for the user"), 0u) << text;
    EXPECT_EQ(rec.LinesContaining("for the user").size(), 1u);
    EXPECT_TRUE(rec.LinesContaining("back on stderr").empty());
}

TEST_F(LoggerTest, RefusedRegistrationKeepsThePreviousFunction) {
    Recorder rec;
    Logger logger(kCapacity);
    logger.RegisterUserCallback(&Recorder::Fn, &rec, &kMessageOnly);
    // The missing format is what makes this invalid, as a null function alone is accepted. The
    // exception reaches the caller directly, and the previous function stays in force.
    EXPECT_THROW(logger.RegisterUserCallback(nullptr, nullptr, nullptr), std::invalid_argument);
    VEXO_LOG_INFO("still for the user");
    EXPECT_TRUE(rec.WaitForText("still for the user"));
}

TEST_F(LoggerTest, MovedLoggerKeepsWorkingAndTheSourceDoesNothing) {
    Recorder rec;
    Logger source(kCapacity);
    Logger moved(std::move(source));
    // The moved-from logger has nothing left to register with, and it reports that as a logic
    // error.
    EXPECT_THROW(source.RegisterUserCallback(&Recorder::Fn, &rec, &kMessageOnly), std::logic_error);
    moved.RegisterUserCallback(&Recorder::Fn, &rec, &kMessageOnly);
    VEXO_LOG_INFO("through the moved logger");
    EXPECT_TRUE(rec.WaitForText("through the moved logger"));
    Logger assigned(kCapacity);
    assigned = std::move(moved);  // stops the logger `assigned` held
    VEXO_LOG_INFO("after the assignment");
    EXPECT_TRUE(rec.WaitForText("after the assignment"));
    // The registration moved along with the logger and was not made again. One copy shows that a
    // single logger serves the recorder after both moves.
    EXPECT_EQ(rec.LinesContaining("after the assignment").size(), 1u);
}

}  // namespace

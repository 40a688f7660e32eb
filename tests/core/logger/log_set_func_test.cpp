// The logger as a context has it: vexo_ctx_new starts it, vexo_log_set_func feeds it the
// user's function, vexo_ctx_delete stops it.
#include "vexo/logging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "log_recorder.hpp"
#include "test_kit/time_limit.hpp"
#include "vexo/device_context.h"
#include "vexo_log/log.hpp"

namespace {

using namespace std::chrono_literals;
using vexo_test::Gate;
using vexo_test::Line;
using vexo_test::FinishWithin;
using vexo_test::Recorder;
using vexo_test::StderrCapture;

// The flags stand for preamble, indentation, prefix and message, in that order. With only the last
// one set, a line arrives as its bare text plus a newline, so tests can compare it with an exact
// string such as "hold\n".
vexo_log_frmt MessageOnly() { return vexo_log_frmt{false, false, false, true}; }

// The tests detect a refused registration by this text on standard error, not by a return value.
const std::string kRegistrationFailed = "Registration of the provided logging callback has failed\n";

// Contexts made by the test and deleted at its end (each within a time-out). The recorders and
// the gate belong to the fixture, so that they outlive every context even when a test stops
// half-way.
class LogSetFunc : public ::testing::Test {
protected:
    // A deque keeps its elements in place when it grows at the end. The references returned here,
    // and the recorder addresses handed to vexo_log_set_func, therefore stay valid when a test
    // asks for another recorder.
    Recorder& NewRecorder() { return recorders_.emplace_back(); }

    // The context is put on the list before the test sees it, so TearDown deletes it even when a
    // failed ASSERT leaves the test early.
    vexo_ctx_t* NewContext() {
        vexo_ctx_t* ctx = vexo_ctx_new();
        EXPECT_NE(ctx, nullptr);
        contexts_.push_back(ctx);
        return ctx;
    }
    // The context leaves the list before it is deleted, so TearDown cannot delete it a second
    // time. `ctx` is a copy and stays usable after the erase, even when it came from
    // contexts_.back().
    void Delete(vexo_ctx_t* ctx) {
        std::erase(contexts_, ctx);
        FinishWithin(10s, "vexo_ctx_delete", [ctx] { EXPECT_EQ(vexo_ctx_delete(ctx), 0); });
    }
    void TearDown() override {
        // This has to come first: a user function still parked in the gate would block the logger
        // thread that vexo_ctx_delete has to stop. Opening it again after a test has done so is
        // harmless.
        gate.Open();
        while (!contexts_.empty()) Delete(contexts_.back());
    }

    Gate gate;

private:
    std::deque<Recorder> recorders_;
    std::vector<vexo_ctx_t*> contexts_;
};

TEST_F(LogSetFunc, WithoutAFunctionLinesGoToStandardErrorOnce) {
    StderrCapture capture;
    ASSERT_TRUE(capture.ok());
    vexo_ctx_t* ctx = NewContext();
    VEXO_LOG_WARNING("context line on stderr");
    EXPECT_TRUE(capture.WaitForText("context line on stderr\n"));
    Delete(ctx);
    // Capture ends only after the context is gone, so the count below also covers what was written
    // during the deletion.
    capture.Stop();
    // The facade's own output is off while contexts exist: the logger's copy is the only one.
    EXPECT_EQ(StderrCapture::Count(capture.Text(), "context line on stderr"), 1u) << capture.Text();
}

TEST_F(LogSetFunc, FunctionReceivesLinesAndNullSwitchesBack) {
    StderrCapture capture;
    ASSERT_TRUE(capture.ok());
    vexo_ctx_t* ctx = NewContext();
    Recorder& rec = NewRecorder();
    vexo_log_frmt format = MessageOnly();
    vexo_log_set_func(ctx, &Recorder::Fn, &rec, &format);
    // A failing export reports through the logger at error level.
    const char** no_message = nullptr;
    EXPECT_EQ(vexo_ctx_get_last_error(ctx, no_message), -5);
    EXPECT_TRUE(rec.WaitFor([](const Line& l) {
        return l.text == "vexo_ctx_get_last_error - Argument \"message_\" is null pointer\n" && l.severity == Error;
    }));
    // A null function is a valid request as long as the format is given. The next line needs no
    // wait in between, because a registration applies to the lines logged after it.
    vexo_log_set_func(ctx, nullptr, nullptr, &format);
    VEXO_LOG_INFO("after the null function");
    EXPECT_TRUE(capture.WaitForText("after the null function\n"));
    Delete(ctx);
    capture.Stop();
    EXPECT_TRUE(rec.LinesContaining("after the null function").empty());
    // The error line went to the user's function, so no copy of it may show up here.
    EXPECT_EQ(StderrCapture::Count(capture.Text(), "vexo_ctx_get_last_error"), 0u);
    EXPECT_EQ(StderrCapture::Count(capture.Text(), kRegistrationFailed), 0u);
}

TEST_F(LogSetFunc, LinesLoggedFromInsideTheFunctionAreDeliveredLater) {
    vexo_ctx_t* ctx = NewContext();
    Recorder& rec = NewRecorder();
    // A failing call made from the user's function logs on the "Logger" thread itself.
    rec.hook = [ctx](const char* line) {
        // The exact comparison also prevents an endless chain: the error line caused by this call
        // reaches the hook too, but does not match and so triggers no further call.
        if (std::string(line) == "call back in\n") {
            EXPECT_EQ(vexo_ctx_get_last_error(ctx, nullptr), -5);
        }
    };
    vexo_log_frmt format = MessageOnly();
    vexo_log_set_func(ctx, &Recorder::Fn, &rec, &format);
    VEXO_LOG_INFO("call back in");
    EXPECT_TRUE(rec.WaitForText("vexo_ctx_get_last_error - Argument \"message_\" is null pointer"));
    Delete(ctx);
}

TEST_F(LogSetFunc, TwoContextsBothReceiveAndDeletingOneLeavesTheOther) {
    vexo_ctx_t* a = NewContext();
    vexo_ctx_t* b = NewContext();
    Recorder& rec_a = NewRecorder();
    Recorder& rec_b = NewRecorder();
    vexo_log_frmt format = MessageOnly();
    vexo_log_set_func(a, &Recorder::Fn, &rec_a, &format);
    vexo_log_set_func(b, &Recorder::Fn, &rec_b, &format);
    // The line comes from a thread that created neither context, which shows that delivery does
    // not depend on the logging thread.
    std::thread([] { VEXO_LOG_ERROR("seen by both"); }).join();
    EXPECT_TRUE(rec_a.WaitForText("seen by both"));
    EXPECT_TRUE(rec_b.WaitForText("seen by both"));

    Delete(a);
    // Read after the deletion, so the count is final. Ten more lines are then logged, and it must
    // not move.
    const long calls_a = rec_a.calls.load();
    for (int i = 0; i < 10; ++i) VEXO_LOG_ERROR("only b {}", i);
    EXPECT_TRUE(rec_b.WaitForText("only b 9"));
    // Lines arrive in order, so once "only b 9" is there, the earlier nine must be there too.
    EXPECT_EQ(rec_b.LinesContaining("only b").size(), 10u);
    EXPECT_EQ(rec_a.calls.load(), calls_a);
    EXPECT_EQ(rec_b.LinesContaining("seen by both").size(), 1u);
}

TEST_F(LogSetFunc, RefusedRegistrationIsReportedOnStandardError) {
    StderrCapture capture;
    ASSERT_TRUE(capture.ok());
    vexo_ctx_t* ctx = NewContext();
    Recorder& rec = NewRecorder();
    vexo_log_frmt format = MessageOnly();
    vexo_log_set_func(ctx, &Recorder::Fn, &rec, &format);
    // Neither a null format nor a null context may crash or change what is in force.
    vexo_log_set_func(ctx, nullptr, nullptr, nullptr);
    vexo_log_set_func(nullptr, &Recorder::Fn, &rec, &format);
    VEXO_LOG_INFO("still the user's");
    EXPECT_TRUE(rec.WaitForText("still the user's"));
    Delete(ctx);
    capture.Stop();
    // One report for the null format and one for the null context. Had the first call been
    // accepted as a switch to no function, "still the user's" would have gone to standard error.
    EXPECT_EQ(StderrCapture::Count(capture.Text(), kRegistrationFailed), 2u) << capture.Text();
    EXPECT_EQ(StderrCapture::Count(capture.Text(), "still the user's"), 0u);
}

TEST_F(LogSetFunc, RegistrationOnAFullQueueFailsWithinATimeOut) {
    StderrCapture capture;
    ASSERT_TRUE(capture.ok());
    vexo_ctx_t* ctx = NewContext();
    Recorder& rec = NewRecorder();
    Recorder& later = NewRecorder();
    // Only the line "hold" stops the logger thread; the fillers pass through the same hook without
    // waiting.
    rec.hook = [&](const char* line) {
        if (std::string(line) == "hold\n") gate.Hold();
    };
    vexo_log_frmt format = MessageOnly();
    vexo_log_set_func(ctx, &Recorder::Fn, &rec, &format);
    VEXO_LOG_INFO("hold");
    // The logger thread must be inside the hook before the fillers start. Otherwise it could go on
    // emptying the queue, and the queue might not be full when the registration is tried.
    ASSERT_TRUE(gate.WaitEntered());
    // The context's queue holds 512 lines.
    for (int i = 0; i < 520; ++i) VEXO_LOG_INFO("filler {}", i);

    FinishWithin(10s, "vexo_log_set_func on a full queue",
                     [&] { vexo_log_set_func(ctx, &Recorder::Fn, &later, &format); });
    // The text has to appear while the gate is still closed, so the report cannot depend on the
    // held logger thread.
    EXPECT_TRUE(capture.WaitForText(kRegistrationFailed));
    gate.Open();
    EXPECT_TRUE(rec.WaitForText("filler 500"));
    Delete(ctx);
    capture.Stop();
    // Checked after the deletion has delivered the rest of the queue, so a registration that
    // slipped in late would show.
    EXPECT_EQ(later.calls.load(), 0);
}

TEST_F(LogSetFunc, DeleteReturnsPromptlyUnderAFlood) {
    vexo_ctx_t* slow_ctx = NewContext();
    vexo_ctx_t* ctx = NewContext();
    Recorder& slow = NewRecorder();
    Recorder& quick = NewRecorder();
    // At 200 microseconds a line, a full queue of 512 takes roughly a tenth of a second to
    // deliver, well inside the time-out for deleting this context.
    slow.hook = [](const char*) { std::this_thread::sleep_for(200us); };
    vexo_log_frmt format = MessageOnly();
    // Both functions are registered before the flood starts, while the queues still have room for
    // the registrations.
    vexo_log_set_func(slow_ctx, &Recorder::Fn, &slow, &format);
    vexo_log_set_func(ctx, &Recorder::Fn, &quick, &format);

    std::atomic<bool> stop{false};
    std::vector<std::thread> flood;
    for (int t = 0; t < 4; ++t) {
        flood.emplace_back([&stop, t] {
            for (long i = 0; !stop.load(); ++i) VEXO_LOG_INFO("flood {} {}", t, i);
        });
    }
    EXPECT_TRUE(quick.WaitForText("flood "));
    EXPECT_TRUE(slow.WaitForText("flood "));
    Delete(ctx);
    const long quick_calls = quick.calls.load();
    // A new context during the flood starts, registers and stops as well.
    vexo_ctx_t* another = NewContext();
    Recorder& third = NewRecorder();
    vexo_log_set_func(another, &Recorder::Fn, &third, &format);
    EXPECT_TRUE(third.WaitForText("flood "));
    Delete(another);
    Delete(slow_ctx);
    // The flood runs until both remaining contexts are deleted. The checks before this point are
    // EXPECTs, which do not leave the test, so the threads are joined before `stop` and `flood` go
    // out of scope.
    stop.store(true);
    FinishWithin(10s, "the flood threads", [&] {
        for (auto& th : flood) th.join();
    });
    EXPECT_EQ(quick.calls.load(), quick_calls);
}

}  // namespace

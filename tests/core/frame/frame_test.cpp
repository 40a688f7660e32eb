// The call frame: codes, last-error texts, the error log line, and the order of the handle
// test, the device test and the argument checks.
#include <any>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "context_fixture.hpp"
#include "fake_services.hpp"
#include "test_kit/log_capture.hpp"
#include "vexo/device_context.h"
#include "vexo/enumeration.h"
#include "vexo_log/log.hpp"
#include "vexo_sdkcpp/call_frame.hpp"
#include "vexo_sdkcpp/interfaces.hpp"

namespace {

using kit::ContextTest;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using vexo_sdkcpp::IBoardManager;

// One row of the table: thrower raises the exception from inside the fake device, and code and
// text are what the caller must then get.
struct CodeCase {
    const char* name;
    std::function<void()> thrower;
    int code;
    const char* text;  // stored text and the log line's message part
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of the raw
// bytes of the struct.
void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.name; }

class TranslateErrorCodeTest : public ContextTest, public testing::WithParamInterface<CodeCase> {};

// Every row of the translation table, through a real export. A type appears before its bases
// where the table orders it so (out_of_range is a logic_error, bad_any_cast a bad_cast).
INSTANTIATE_TEST_SUITE_P(
    Rows, TranslateErrorCodeTest,
    testing::Values(
        CodeCase{"UnsupportedInterface", [] { throw vexo_sdkcpp::exception::UnsupportedInterface("ui"); }, -2, "ui"},
        CodeCase{"InvalidOperation", [] { throw vexo_sdkcpp::exception::InvalidOperation("io"); }, -2, "io"},
        CodeCase{"InvalidLocator", [] { throw vexo_sdkcpp::exception::InvalidLocator("il"); }, -3, "il"},
        CodeCase{"NullPointer", [] { throw vexo_sdkcpp::exception::NullPointer("np"); }, -5, "np"},
        CodeCase{"bad_any_cast", [] { (void)std::any_cast<int>(std::any(1.5f)); }, -2, "bad any_cast"},
        CodeCase{"out_of_range", [] { throw std::out_of_range("oor"); }, -3, "oor"},
        CodeCase{"invalid_argument", [] { throw std::invalid_argument("ia"); }, -1, "ia"},
        CodeCase{"length_error", [] { throw std::length_error("le"); }, -1, "le"},
        CodeCase{"logic_error", [] { throw std::logic_error("lo"); }, -1, "lo"},
        CodeCase{"runtime_error", [] { throw std::runtime_error("transport failed"); }, -1, "transport failed"},
        CodeCase{"bad_cast", [] { throw std::bad_cast(); }, -1, "std::bad_cast"}),
    [](const auto& info) { return std::string(info.param.name); });

// IsDevOpened throws inside the export, so each exception travels through the real frame: it is
// turned into a code, stored as the context's text and logged once.
TEST_P(TranslateErrorCodeTest, CodeTextAndLogLine) {
    kit::FakeDevice& device = OpenDevice();
    device.script.ThrowsWith("IsDevOpened", GetParam().thrower);
    vexo_test::LogCapture log;
    // Neither 0 nor 1, so any write by the failing call would show.
    int opened = 7;
    EXPECT_EQ(vexo_dev_is_opened(ctx, &opened), GetParam().code);
    EXPECT_EQ(opened, 7) << "outputs are written only on success";
    EXPECT_EQ(LastError(), GetParam().text);
    const auto lines = log.Lines();
    std::vector<std::string> errors;
    for (const auto& l : lines)
        if (l.verbosity == vexo::log::kVerbosityError) {
            // Lines of other levels may be captured too, so only errors are collected; the match
            // below then requires exactly one.
            errors.push_back(l.message);
            EXPECT_THAT(l.file, HasSubstr("call_helper"));
        }
    // The line is made of the export's name, " - " and the same text that was stored, for example
    // "vexo_dev_is_opened - oor".
    EXPECT_THAT(errors, ElementsAre(std::string("vexo_dev_is_opened - ") + GetParam().text));
}

TEST_F(ContextTest, NonStandardExceptionGivesMinusOneEmptyTextAndUnknownLine) {
    kit::FakeDevice& device = OpenDevice();
    // A text is stored first, because otherwise an empty text after the second failure would prove
    // nothing.
    device.script.Throws("IsDevOpened", std::runtime_error("first failure"));
    int opened = 0;
    ASSERT_EQ(vexo_dev_is_opened(ctx, &opened), -1);
    ASSERT_EQ(LastError(), "first failure");

    // An int has no what() to store, so the text becomes empty and the log line uses a fixed
    // wording.
    device.script.ThrowsWith("IsDevOpened", [] { throw 42; });
    vexo_test::LogCapture log;
    EXPECT_EQ(vexo_dev_is_opened(ctx, &opened), -1);
    EXPECT_EQ(LastError(), "") << "a thrown int clears the text";
    EXPECT_THAT(log.Messages(vexo::log::kVerbosityError),
                ElementsAre("vexo_dev_is_opened - Unknown exception thrown"));
}

TEST_F(ContextTest, SuccessClearsTheTextAndReadingKeepsIt) {
    kit::FakeDevice& device = OpenDevice();
    device.script.Throws("IsDevOpened", std::runtime_error("device gone"));
    int opened = 0;
    ASSERT_EQ(vexo_dev_is_opened(ctx, &opened), -1);

    const char* first = nullptr;
    const char* second = nullptr;
    // Read twice because a successful call normally clears the text; the getter has to be an
    // exception to that, or the second read would be empty.
    ASSERT_EQ(vexo_ctx_get_last_error(ctx, &first), 0);
    ASSERT_EQ(vexo_ctx_get_last_error(ctx, &second), 0);
    EXPECT_STREQ(first, "device gone");
    EXPECT_STREQ(second, "device gone");

    // The scripted throw is removed before the return value is set, so that the next call
    // succeeds.
    device.script.Reset("IsDevOpened");
    device.script.Returns("IsDevOpened", true);
    EXPECT_EQ(vexo_dev_is_opened(ctx, &opened), 0);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(LastError(), "");
}

TEST_F(ContextTest, LastErrorGetterChecksOnlyItsOutput) {
    EXPECT_EQ(vexo_ctx_get_last_error(ctx, nullptr), -5);
    EXPECT_EQ(LastError(), "") << "the getter's own failure does not replace the text";
    // With both pointers null the answer is the same code, and there is no context on which a text
    // could be stored.
    EXPECT_EQ(vexo_ctx_get_last_error(nullptr, nullptr), -5);
}

TEST_F(ContextTest, NullHandleReturnsMinusFiveAndTouchesNothing) {
    // Closing without a device fails, which gives a known text to compare against at the end.
    ASSERT_EQ(vexo_dev_close(ctx), -2);  // leaves a text on ctx
    const std::string before = LastError();
    vexo_test::LogCapture log;
    int opened = 3;
    // The handle is tested first, so it makes no difference whether the other arguments are null
    // or valid. No error line is logged either, as the last check shows.
    EXPECT_EQ(vexo_dev_is_opened(nullptr, nullptr), -5);
    EXPECT_EQ(vexo_dev_is_opened(nullptr, &opened), -5);
    EXPECT_EQ(vexo_dev_open(nullptr, nullptr), -5);
    EXPECT_EQ(vexo_dev_close(nullptr), -5);
    EXPECT_EQ(vexo_dev_enumerate(nullptr, nullptr, nullptr, nullptr), -5);
    // The same rule holds for data handles, which go through CallData and not through an export on
    // a context.
    EXPECT_EQ(vexo::CallData(static_cast<VexoEnumeration*>(nullptr), "vexo_test", {}, [](auto&) {}), -5);
    EXPECT_EQ(opened, 3);
    EXPECT_EQ(LastError(), before);
    EXPECT_TRUE(log.Messages(vexo::log::kVerbosityError).empty());
}

// The frame as every device export uses it (the family exports are instances of it).
int BoardIsPowered(vexo_ctx_t* ctx, const char* board_id_, int* powered_) {
    // The frame tests the handle, then the device, then the listed arguments, then queries the
    // interface, and only then runs the lambda. VEXO_ARG supplies the parameter name that appears
    // in the null pointer text.
    return vexo::CallService<IBoardManager>(ctx, "vexo_board_is_powered",
                                            {VEXO_ARG(board_id_), VEXO_ARG(powered_)},
                                            [&](IBoardManager& boards) {
                                                // The answer is fetched before the output is
                                                // written, so a throwing service leaves *powered_ as
                                                // it was.
                                                const bool powered = boards.IsBoardPowered(board_id_);
                                                *powered_ = powered ? 1 : 0;
                                            });
}

TEST_F(ContextTest, DeviceTestComesBeforeArgumentChecks) {
    // Both arguments are null as well, so -5 would mean that the order had changed.
    EXPECT_EQ(BoardIsPowered(ctx, nullptr, nullptr), -2);
    EXPECT_EQ(LastError(), "Context is not valid");
}

TEST_F(ContextTest, ArgumentsAreCheckedInParameterOrderBeforeAnyQuery) {
    kit::FakeDevice& device = OpenDevice();
    // Opening may have made queries of its own, so the counter is compared with this value and not
    // with 0.
    const int queries = device.queries;
    int powered = 5;
    // Both are null, and the text names only the first in the list. With a valid board id, the
    // next call gets as far as powered_.
    EXPECT_EQ(BoardIsPowered(ctx, nullptr, nullptr), -5);
    EXPECT_EQ(LastError(), "Argument \"board_id_\" is null pointer");
    EXPECT_EQ(BoardIsPowered(ctx, "BNDK", nullptr), -5);
    EXPECT_EQ(LastError(), "Argument \"powered_\" is null pointer");
    EXPECT_EQ(device.queries, queries) << "a failed check reaches no service";
    EXPECT_TRUE(device.script.Calls().empty());

    device.script.Returns("IsBoardPowered", true);
    EXPECT_EQ(BoardIsPowered(ctx, "BNDK", &powered), 0);
    EXPECT_EQ(powered, 1);
    // Exactly one call is recorded, so the two refused calls left no trace in the script.
    EXPECT_THAT(device.script.Calls(), ElementsAre("IsBoardPowered(\"BNDK\")"));
}

TEST_F(ContextTest, InterfaceQueryFailures) {
    kit::FakeDevice& device = OpenDevice();
    int powered = 5;
    // The query finds no such interface, which is reported as an invalid operation, -2, and not as
    // a general failure.
    device.MakeUnsupported<IBoardManager>();
    EXPECT_EQ(BoardIsPowered(ctx, "BNDK", &powered), -2);
    EXPECT_EQ(LastError(), "Cannot query interface");

    // An IContext that answers with an object of another interface fails the downcast.
    device.unsupported.clear();
    // The query now succeeds but yields the wrong type, so the failure is a std::bad_cast and the
    // code -1, as in the bad_cast row above.
    device.stray.insert(typeid(IBoardManager));
    EXPECT_EQ(BoardIsPowered(ctx, "BNDK", &powered), -1);
    EXPECT_EQ(LastError(), "std::bad_cast");
    EXPECT_EQ(powered, 5);
}

TEST(FrameOnDataHandles, DeviceTestUsesTheHandlesDataInterface) {
    VexoEnumeration without_data{nullptr, {}};
    // The argument is null too, but the missing data interface is found first, giving -2 as it
    // does for a context without a device.
    EXPECT_EQ(vexo::CallData(&without_data, "vexo_test", {VEXO_ARG(static_cast<const char**>(nullptr))},
                             [](auto&) {}),
              -2);
    EXPECT_EQ(without_data.last_error.Text(), "Context is not valid");

    kit::FakeEnumerationData data;
    data.script.Returns("GetSerial", std::string("SN42"));
    VexoEnumeration handle{&data, {}};
    // The checked argument itself is null here.
    const char* serial_ = nullptr;
    EXPECT_EQ(vexo::CallData(&handle, "vexo_test", {VEXO_ARG(serial_)}, [&](auto&) {}), -5);
    EXPECT_EQ(handle.last_error.Text(), "Argument \"serial_\" is null pointer");
    // The argument passed next is the address of out, which is not null although out still is. The
    // check looks at the pointer it is given and not at what it points to.
    const char* out = nullptr;
    const char** serial_out_ = &out;
    EXPECT_EQ(vexo::CallData(&handle, "vexo_test", {VEXO_ARG(serial_out_)},
                             [&](vexo_sdkcpp::IEnumerationData& d) { *serial_out_ = d.GetSerial().data(); }),
              0);
    EXPECT_STREQ(out, "SN42");
    EXPECT_EQ(handle.last_error.Text(), "");
}

// With the logging cut-off below error, a failing call logs nothing but still reports.
TEST(FrameLogging, NothingIsLoggedBelowTheErrorCutOff) {
    // The verbosity is shared by the whole process, so it is saved here and put back at the end
    // for the tests that follow.
    const int stderr_before = vexo::log::StderrVerbosity();
    vexo::log::SetStderrVerbosity(vexo::log::kVerbosityOff);
    {
        // The capture asks for fatal lines only, and standard error is already off, so nothing
        // wants error lines. The assertion below confirms this, since the test would otherwise
        // prove nothing.
        vexo_test::LogCapture log(vexo::log::kVerbosityFatal);
        ASSERT_LT(vexo::log::CurrentVerbosityCutoff(), vexo::log::kVerbosityError);

        VexoEnumeration handle{nullptr, {}};
        EXPECT_EQ(vexo::CallData(&handle, "vexo_test", {}, [](auto&) {}), -2);
        // Storing the text does not depend on logging: the code and the text arrive although no
        // line is written.
        EXPECT_EQ(handle.last_error.Text(), "Context is not valid");
        EXPECT_EQ(log.Lines().size(), 0u);
    }
    vexo::log::SetStderrVerbosity(stderr_before);
}

}  // namespace

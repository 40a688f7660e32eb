// Every family export against every rule of the call frame that applies to it, one case per
// row and rule: the device test, each null argument, a missing interface or view, a service's
// std::out_of_range, and a successful call that reaches exactly its operations and writes its
// outputs. Failures must leave every output as it was.
#include <algorithm>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "context_fixture.hpp"
#include "export_rows.hpp"
#include "test_kit/log_capture.hpp"
#include "vexo_log/log.hpp"

namespace exports_test {
namespace {

const std::vector<Row>& AllRows() {
    static const std::vector<Row> rows = [] {
        std::vector<Row> all;
        for (auto family : {EnumerationRows, AcquisitionRows, MonitorRows, HardwareRows, ChipRows, ConfigurationRows}) {
            std::vector<Row> part = family();
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    }();
    return rows;
}

enum class Rule { NoDevice, NullArgument, MissingInterface, ServiceOutOfRange, Success };

struct Case {
    const Row* row;
    Rule rule;
    std::size_t null_at = 0;
    std::string name;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string Plain(std::string name) {
    std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
    while (!name.empty() && name.back() == '_') name.pop_back();
    return name;
}

std::vector<Case> AllCases() {
    std::vector<Case> cases;
    for (const Row& row : AllRows()) {
        cases.push_back({&row, Rule::NoDevice, 0, row.function + "_NoDevice"});
        for (std::size_t k = 0; k < row.pointers.size(); ++k)
            cases.push_back({&row, Rule::NullArgument, k, row.function + "_Null_" + Plain(row.pointers[k])});
        if (row.remove) cases.push_back({&row, Rule::MissingInterface, 0, row.function + "_MissingInterface"});
        if (!row.calls.empty()) cases.push_back({&row, Rule::ServiceOutOfRange, 0, row.function + "_OutOfRange"});
        cases.push_back({&row, Rule::Success, 0, row.function + "_Success"});
    }
    return cases;
}

// "GetSectorCount(1)" -> "GetSectorCount"
std::string OpOf(const std::string& call) { return call.substr(0, call.find('(')); }

class FrameRule : public kit::ContextTest, public testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        ContextTest::SetUp();
        env.ctx = ctx;
        env.acquisition_handle.context = ctx;
        env.monitor_handle.context = ctx;
    }

    // Context functions need an opened (fake) device; data handles carry their own data.
    void Prepare(const Row& row) {
        if (row.on == On::Context) env.device = &OpenDevice();
    }

    Env env;
};

TEST_P(FrameRule, Holds) {
    const Case& c = GetParam();
    const Row& row = *c.row;
    switch (c.rule) {
        case Rule::NoDevice: {
            // All pointers null too: the device test comes first.
            env.DropData(row.on);
            Args a(0);
            EXPECT_EQ(row.call(env, a), -2);
            EXPECT_EQ(env.LastErrorOf(row.on), "Context is not valid");
            EXPECT_TRUE(a.Untouched());
            EXPECT_EQ(a.Positions(), row.pointers.size()) << "the row's pointer list does not match its call";
            if (row.on != On::Context) {
                EXPECT_TRUE(env.ScriptOf(row.on).Calls().empty());
            }
            break;
        }
        case Rule::NullArgument: {
            Prepare(row);
            const int queries = env.device != nullptr ? env.device->queries.load() : 0;
            // This pointer and all after it are null: the first null one in parameter order is
            // named.
            Args a(c.null_at);
            EXPECT_EQ(row.call(env, a), -5);
            EXPECT_EQ(env.LastErrorOf(row.on), "Argument \"" + row.pointers[c.null_at] + "\" is null pointer");
            EXPECT_TRUE(a.Untouched());
            EXPECT_THAT(env.ScriptOf(row.on).Calls(), testing::IsEmpty()) << "a refused argument reaches no service";
            if (env.device != nullptr) {
                EXPECT_EQ(env.device->queries.load(), queries) << "nor the interface query";
            }
            break;
        }
        case Rule::MissingInterface: {
            Prepare(row);
            row.remove(env);
            row.arrange(env.ScriptOf(row.on));
            Args a;
            EXPECT_EQ(row.call(env, a), -2);
            EXPECT_EQ(env.LastErrorOf(row.on), "Cannot query interface");
            EXPECT_TRUE(a.Untouched());
            break;
        }
        case Rule::ServiceOutOfRange: {
            Prepare(row);
            kit::Script& script = env.ScriptOf(row.on);
            row.arrange(script);
            const std::string text = row.function + ": index 9 is out of range";
            // Without its configured answer: the kit's script answers a configured text
            // before it consults the thrower.
            script.Reset(OpOf(row.calls.back()));
            script.Throws(OpOf(row.calls.back()), std::out_of_range(text));
            vexo_test::LogCapture log;
            Args a;
            EXPECT_EQ(row.call(env, a), -3);
            EXPECT_EQ(env.LastErrorOf(row.on), text);
            EXPECT_TRUE(a.Untouched()) << "an output was written before the last operation failed";
            EXPECT_THAT(log.Messages(vexo::log::kVerbosityError), testing::Contains(row.function + " - " + text));
            if (row.on != On::Context) {
                EXPECT_EQ(LastError(), "") << "the text belongs to the data handle";
            }
            break;
        }
        case Rule::Success: {
            Prepare(row);
            kit::Script& script = env.ScriptOf(row.on);
            // Leave a failure's text behind first: a successful call clears it.
            if (!row.calls.empty()) {
                const std::string op = OpOf(row.calls.back());
                script.Reset(op);
                script.Throws(op, std::runtime_error("earlier failure"));
                Args failing;
                ASSERT_EQ(row.call(env, failing), -1);
                ASSERT_EQ(env.LastErrorOf(row.on), "earlier failure");
                script.Reset(op);
            } else if (!row.pointers.empty()) {
                Args failing(0);
                ASSERT_EQ(row.call(env, failing), -5);
            }
            row.arrange(script);
            script.ClearCalls();
            Args a;
            EXPECT_EQ(row.call(env, a), row.success_code);
            EXPECT_EQ(env.LastErrorOf(row.on), "");
            EXPECT_EQ(script.Calls(), row.calls);
            EXPECT_EQ(a.Positions(), row.pointers.size());
            row.verify(a);
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Exports, FrameRule, testing::ValuesIn(AllCases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// The table covers every exported function of the families; the others are the context,
// device, logging and callback-registration functions and the three handle last-error getters,
// which have tests of their own.
TEST(ExportTable, CoversEveryFamilyFunctionOnce) {
    std::ifstream list(VEXO_EXPORT_LIST);
    ASSERT_TRUE(list) << "cannot read " << VEXO_EXPORT_LIST;
    std::set<std::string> interface;
    for (std::string name; std::getline(list, name);)
        if (!name.empty()) interface.insert(name);
    ASSERT_EQ(interface.size(), 139u);

    std::set<std::string> covered = {
        "vexo_ctx_new", "vexo_ctx_delete", "vexo_ctx_get_last_error", "vexo_version", "vexo_dev_enumerate",
        "vexo_dev_open", "vexo_dev_close", "vexo_dev_is_opened", "vexo_log_set_func", "vexo_acq_set_data_callback",
        "vexo_mon_event_set_onvaluechanged", "vexo_mon_event_set_onavailabilitychanged",
        "vexo_enum_get_last_error", "vexo_acq_get_last_error", "vexo_mon_get_last_error"};
    for (const Row& row : AllRows()) EXPECT_TRUE(covered.insert(row.function).second) << row.function << " twice";
    EXPECT_EQ(covered, interface);
}

}  // namespace
}  // namespace exports_test

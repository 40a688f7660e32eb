// The context's callback tables and the three registration exports.
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "context_fixture.hpp"
#include "fake_services.hpp"
#include "vexo/acquisition.h"
#include "vexo/monitor_events.h"
#include "vexo_sdkcpp/handles.hpp"

namespace {

using kit::ContextTest;

// What a user function saw: which function ran, its user data, and the handle's fields.
struct Seen {
    // Names are appended in call order, so a test can check which function ran and how often: two
    // runs of RecordA leave {"A", "A"}.
    std::vector<std::string> calls;
    // Both pointers stay null until RecordA or RecordMonitor runs; RecordB adds only its letter.
    void* data = nullptr;
    VexoContext* context = nullptr;
};

// The handle's fields are copied out during the call, so the checks made afterwards read Seen and
// not the handle.
void RecordA(vexo_acq_t* acq, void* user_data) {
    auto* seen = static_cast<Seen*>(user_data);
    seen->calls.push_back("A");
    seen->data = acq->data;
    seen->context = acq->context;
}
void RecordB(vexo_acq_t*, void* user_data) { static_cast<Seen*>(user_data)->calls.push_back("B"); }
void RecordMonitor(vexo_mon_t* mon, void* user_data) {
    auto* seen = static_cast<Seen*>(user_data);
    seen->calls.push_back("M");
    seen->data = mon->data;
    seen->context = mon->context;
}

// Gives the table as the provider interface, so the tests look functions up through the same type
// that the device getters hand out.
vexo_sdkcpp::IAcquisitionCallbackProvider& AcqProvider(vexo_ctx_t* ctx) {
    return vexo::GetCAcqDataCallbacksObject(*ctx);
}
vexo_sdkcpp::IMonitorCallbackProvider& MonProvider(vexo_ctx_t* ctx) {
    return vexo::GetCMonitorEventCallbacksObject(*ctx);
}

TEST_F(ContextTest, InstallingAChannelAgainReplacesItsFunctionAndUserData) {
    Seen first, second;
    // Function and user data both differ between the two installs, so an entry that kept either
    // old half would show up in the checks below.
    ASSERT_EQ(vexo_acq_set_data_callback(ctx, "1", RecordB, &first), 0);
    ASSERT_EQ(vexo_acq_set_data_callback(ctx, "1", RecordA, &second), 0);
    kit::FakeAcquisitionData data;
    // The lookup returns a callable that takes the data object. Calling it runs the C function
    // with a handle whose data is that object and whose context is ctx.
    AcqProvider(ctx).GetAcqCallbackForChannel("1")(data);
    EXPECT_TRUE(first.calls.empty());
    ASSERT_EQ(second.calls, std::vector<std::string>{"A"});
    // Seen holds a void*, so the expected address must be that of the interface part; a pointer to
    // the whole fake could differ from it.
    EXPECT_EQ(second.data, static_cast<vexo_sdkcpp::IAcquisitionData*>(&data));
    EXPECT_EQ(second.context, ctx);

    // One entry: a single removal empties the channel.
    ASSERT_EQ(vexo_acq_set_data_callback(ctx, "1", nullptr, nullptr), 0);
    EXPECT_EQ(vexo_acq_set_data_callback(ctx, "1", nullptr, nullptr), -3);
}

TEST_F(ContextTest, IdsMatchExactly) {
    Seen one, one_space, empty;
    ASSERT_EQ(vexo_acq_set_data_callback(ctx, "1", RecordA, &one), 0);
    // The trailing space makes this a separate entry, and the empty string below is an ordinary id
    // too. Trimming or a special case for "" would change the three counts.
    ASSERT_EQ(vexo_acq_set_data_callback(ctx, "1 ", RecordA, &one_space), 0);
    ASSERT_EQ(vexo_acq_set_data_callback(ctx, "", RecordA, &empty), 0);
    kit::FakeAcquisitionData data;
    AcqProvider(ctx).GetAcqCallbackForChannel("1 ")(data);
    AcqProvider(ctx).GetAcqCallbackForChannel("")(data);
    AcqProvider(ctx).GetAcqCallbackForChannel("")(data);
    EXPECT_EQ(one.calls.size(), 0u);
    EXPECT_EQ(one_space.calls.size(), 1u);
    EXPECT_EQ(empty.calls.size(), 2u);
    // An id without an entry throws from the lookup; the caller does not get an empty function
    // back.
    EXPECT_THROW(AcqProvider(ctx).GetAcqCallbackForChannel("CONF"), std::out_of_range);

    Seen mon;
    ASSERT_EQ(vexo_mon_event_set_onvaluechanged(ctx, "VDD", RecordMonitor, &mon), 0);
    EXPECT_THROW(MonProvider(ctx).GetMonitorCallbackForValueChangedEvent("vdd"), std::out_of_range);
    EXPECT_THROW(MonProvider(ctx).GetMonitorCallbackForAvailabilityChangedEvent("VDD"), std::out_of_range)
        << "the two monitor tables are separate";
}

// One row per registration export. The lambdas capture nothing, so they convert to the plain
// function pointer in remove, and each passes a null function, which means removal.
struct MissingIdCase {
    const char* name;
    int (*remove)(vexo_ctx_t*, const char* id);
    const char* id;
    const char* text;
};

class MissingIdTest : public ContextTest, public testing::WithParamInterface<MissingIdCase> {};

INSTANTIATE_TEST_SUITE_P(
    Tables, MissingIdTest,
    testing::Values(
        MissingIdCase{"data", [](vexo_ctx_t* c, const char* id) { return vexo_acq_set_data_callback(c, id, nullptr, nullptr); },
                      "1", "Acquisition data callback not found for channel \"1\""},
        MissingIdCase{"value", [](vexo_ctx_t* c, const char* id) { return vexo_mon_event_set_onvaluechanged(c, id, nullptr, nullptr); },
                      "TEMP", "On value changed callback not found for monitor \"TEMP\""},
        MissingIdCase{"availability",
                      [](vexo_ctx_t* c, const char* id) { return vexo_mon_event_set_onavailabilitychanged(c, id, nullptr, nullptr); },
                      "", "On availability changed callback not found for monitor \"\""}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing was installed on this context, so the removal fails in the table search. The id is
// quoted in the text even when it is empty, as in the availability row.
TEST_P(MissingIdTest, RemovingAnUnregisteredIdIsMinusThreeWithItsText) {
    EXPECT_EQ(GetParam().remove(ctx, GetParam().id), -3);
    EXPECT_EQ(LastError(), GetParam().text);
    // A null id is refused before any table is searched.
    EXPECT_EQ(GetParam().remove(ctx, nullptr), -5);
}

// The function is not null here, so this covers installing, while the parameterised test above
// covers removing. The text carries the parameter's name, which is the same for both monitor
// exports.
TEST_F(ContextTest, NullIdsAreRefusedByName) {
    EXPECT_EQ(vexo_acq_set_data_callback(ctx, nullptr, RecordA, nullptr), -5);
    EXPECT_EQ(LastError(), "Argument \"acq_ch_\" is null pointer");
    EXPECT_EQ(vexo_mon_event_set_onvaluechanged(ctx, nullptr, RecordMonitor, nullptr), -5);
    EXPECT_EQ(LastError(), "Argument \"mon_id_\" is null pointer");
    EXPECT_EQ(vexo_mon_event_set_onavailabilitychanged(ctx, nullptr, RecordMonitor, nullptr), -5);
    EXPECT_EQ(LastError(), "Argument \"mon_id_\" is null pointer");
}

TEST_F(ContextTest, AHandedOutFunctionOutlivesRemovalAndReplacement) {
    Seen seen;
    ASSERT_EQ(vexo_mon_event_set_onavailabilitychanged(ctx, "PG", RecordMonitor, &seen), 0);
    // The lookup happens before the removal and the call after it, so the callable must carry the
    // function, user data and context itself and not refer back to the table entry.
    auto handed_out = MonProvider(ctx).GetMonitorCallbackForAvailabilityChangedEvent("PG");
    ASSERT_EQ(vexo_mon_event_set_onavailabilitychanged(ctx, "PG", nullptr, nullptr), 0);
    kit::FakeMonitorData event;
    handed_out(event);
    ASSERT_EQ(seen.calls, std::vector<std::string>{"M"});
    EXPECT_EQ(seen.data, static_cast<vexo_sdkcpp::IMonitorData*>(&event));
    EXPECT_EQ(seen.context, ctx);

    Seen acq_first, acq_second;
    ASSERT_EQ(vexo_acq_set_data_callback(ctx, "1", RecordA, &acq_first), 0);
    // The same rule for replacement: a callable fetched earlier keeps running RecordA with
    // acq_first, and only a new lookup would give RecordB.
    auto data_fn = AcqProvider(ctx).GetAcqCallbackForChannel("1");
    ASSERT_EQ(vexo_acq_set_data_callback(ctx, "1", RecordB, &acq_second), 0);
    kit::FakeAcquisitionData data;
    data_fn(data);
    EXPECT_EQ(acq_first.calls, std::vector<std::string>{"A"});
    EXPECT_TRUE(acq_second.calls.empty());
}

// Registration needs no device: before opening, and surviving the close of one.
TEST_F(ContextTest, RegistrationWorksWithoutADeviceAndSurvivesClosing) {
    Seen seen;
    // The monitor name is not checked against a device, since none is attached yet.
    ASSERT_EQ(vexo_mon_event_set_onvaluechanged(ctx, "NO-SUCH-MONITOR", RecordMonitor, &seen), 0);
    ASSERT_EQ(vexo_acq_set_data_callback(ctx, "1", RecordA, &seen), 0);
    OpenDevice();
    ASSERT_EQ(vexo_dev_close(ctx), 0);
    EXPECT_NO_THROW(AcqProvider(ctx).GetAcqCallbackForChannel("1"));
    // A result of 0 and not -3 proves that the entry was still in the table after the close.
    EXPECT_EQ(vexo_acq_set_data_callback(ctx, "1", nullptr, nullptr), 0);
    EXPECT_EQ(vexo_mon_event_set_onvaluechanged(ctx, "NO-SUCH-MONITOR", nullptr, nullptr), 0);
    EXPECT_TRUE(seen.calls.empty()) << "registration alone calls nothing";
}

// The user's function runs outside the table's lock: it may register callbacks itself.
void Reregister(vexo_acq_t* acq, void* user_data) {
    // The context comes from the handle, because user_data is already taken by the result.
    vexo_ctx_t* ctx = acq->context;
    *static_cast<int*>(user_data) = vexo_acq_set_data_callback(ctx, "2", RecordB, nullptr) +
                                    vexo_mon_event_set_onvaluechanged(ctx, "X", RecordMonitor, nullptr);
}

TEST_F(ContextTest, AUserFunctionMayRegisterOnTheSameContext) {
    // Starts at a value that is not 0, so a function that never ran fails the final check. The
    // exports return 0 or a negative code, so the sum is 0 only when both registrations succeed.
    int result = -100;
    ASSERT_EQ(vexo_acq_set_data_callback(ctx, "1", Reregister, &result), 0);
    auto fn = AcqProvider(ctx).GetAcqCallbackForChannel("1");
    // The call runs on a thread of its own, so a deadlock ends in a failed wait after ten seconds
    // and does not hang the test program.
    std::packaged_task<void()> task([&] {
        kit::FakeAcquisitionData data;
        fn(data);
    });
    // The future must be taken before the task is moved into the thread.
    auto done = task.get_future();
    // Detached because joining a deadlocked thread would block for good, as would the destructor
    // of a future from std::async.
    std::thread(std::move(task)).detach();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the user function deadlocked on the context mutex";
    EXPECT_EQ(result, 0);
    // Finding channel "2" shows that the nested call wrote to this context's own table.
    EXPECT_NO_THROW(AcqProvider(ctx).GetAcqCallbackForChannel("2"));
}

}  // namespace

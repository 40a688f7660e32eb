// The monitor service: listing and fetching through the C interface on both families, the
// second family's interrupt records reaching the host's value and availability callbacks, and
// the list's own rules (one entry per id, builders that stay valid, unknown indices and ids).
#include <any>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kit/event_lines.hpp"
#include "kit/service_model.hpp"
#include "vexo/monitor.h"
#include "vexo/monitor_events.h"
#include "vexo_impl/monitor_impl.hpp"
#include "vexo_sdkcpp/monitor.hpp"

namespace devices_test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A model with four monitors: two read from the device's items, one without a fetch function
// and one for which the tests register no callback. The second family's model reads the
// monitor records on its own thread, as the board models do.
class MonitorServices final : public Services {
public:
    // monitors_ is built from getters_, not from the parameter, which is already moved from; this
    // relies on getters_ being declared before monitors_.
    MonitorServices(DeviceType type, LibraryGetters getters)
        : getters_(std::move(getters)), kolp_(vexo_usbdev::IsKolpFamily(type)),
          monitors_(getters_.GetMonitorCallbackProvider()) {
        auto& items = getters_.GetGenericItems();
        auto temp = monitors_.Add("TEMP", "float");
        // The function runs at each fetch and keeps only a reference to the items, so it reports
        // the device's current state and needs getters_ to stay alive.
        monitors_.Add("STATE", "int")
            .SetLookupIndex(2)
            .SetFetchMonitoredValueFunction([&items] { return std::any(items.GetState("MODE", 10000)); });
        // Has a lookup index but nothing to fetch with: a fetch yields an empty std::any, which
        // the C interface reports as "bad any_cast".
        monitors_.Add("NOFETCH", "float").SetLookupIndex(3);
        monitors_.Add("QUIET", "int").SetLookupIndex(4);
        // Completed after other entries were added.
        temp.SetLookupIndex(1).SetFetchMonitoredValueFunction(
            [&items] { return std::any(items.GetAdc("TEMP_ADC", 10000)); });
    }
    // The thread uses getters_ and monitors_, so it must end before any member is destroyed. On
    // the first family it was never started, and joining it then would throw, hence the joinable()
    // check.
    ~MonitorServices() override {
        stop_.store(true);
        if (reader_.joinable()) reader_.join();
    }

    vexo_sdkcpp::IServiceBase* Answer(const std::type_info& type) override {
        if (type == typeid(vexo_sdkcpp::IMonitorManager)) return static_cast<vexo_sdkcpp::IMonitorManager*>(&monitors_);
        if (type == typeid(vexo_sdkcpp::IMonitorValueGetter))
            return static_cast<vexo_sdkcpp::IMonitorValueGetter*>(&monitors_);
        return nullptr;
    }
    // Both families need the item lists for the fetch functions. Only the second goes on to the
    // pipe, where monitors_ is registered as the id mapper before the thread starts, so that the
    // first frame can already be matched to a monitor; the same object then receives the reports.
    void Initialise() override {
        getters_.GetGenericItems().QueryAdcList();
        getters_.GetGenericItems().QueryStateList();
        if (!kolp_) return;
        getters_.GetMonitorPipe().RegisterIdMapper(monitors_);
        // Closing the device cancels the read; the loop then ends with stop_.
        reader_ = std::thread([this] {
            while (!stop_.load()) {
                try {
                    getters_.GetMonitorPipe().MonitorReceiveFrame(monitors_);
                } catch (const std::exception&) {
                    // A receive that fails at once would otherwise make the loop spin. The pause
                    // also bounds how long the destructor waits for a loop that is sleeping here,
                    // to about 10 ms.
                    std::this_thread::sleep_for(10ms);
                }
            }
        });
    }

private:
    LibraryGetters getters_;
    bool kolp_;
    vexo_impl::MonitorImpl monitors_;
    // Written by the thread that destroys the model while reader_ polls it, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// What the host's callbacks saw, one line per event, with every getter's outcome.
using Events = devices_test::EventLines;

// Gives the start of an event line, such as "TEMP float". A failed getter changes the text, so it
// shows up as a mismatch in the test's expected lines and not as a crash on a null string.
std::string Head(vexo_mon_t* mon) {
    const char* id = nullptr;
    const char* type = nullptr;
    const int rid = vexo_mon_event_id(mon, &id);
    const int rtype = vexo_mon_event_datatype(mon, &type);
    if (rid != 0 || rtype != 0) return "getters failed";
    return fmt::format("{} {}", id, type);
}

// Calls the getters that fit the event as well as those that do not, and writes the results into
// one line, so that a single string comparison checks values, flags and refusals together.
void OnValue(vexo_mon_t* mon, void* user) {
    float f = -1;
    // The flag getters' return codes are not kept; if one failed without writing, its -1 would
    // appear in the line as "w-1" or "e-1".
    int i = -1, warning = -1, error = -1, available = -1;
    const int rf = vexo_mon_event_get_value_as_float(mon, &f);
    const int ri = vexo_mon_event_get_value_as_int(mon, &i);
    vexo_mon_event_is_warning_condition_met(mon, &warning);
    vexo_mon_event_is_error_condition_met(mon, &error);
    const int ra = vexo_mon_event_is_available(mon, &available);
    // The getter that succeeds supplies the value and the other one its return code: a float
    // monitor gives "21.5 (int: -2)", an int monitor "2 (float: -2)".
    const std::string value = rf == 0 ? fmt::format("{} (int: {})", f, ri) : fmt::format("{} (float: {})", i, rf);
    static_cast<Events*>(user)->Add(
        fmt::format("value {} {} w{} e{} (available: {})", Head(mon), value, warning, error, ra));
}

// The mirror of OnValue: here availability is readable, and the value and warning getters are
// expected to fail. The error text is read after them so that it describes their failure, and a
// null text is written as an empty string.
void OnAvailability(vexo_mon_t* mon, void* user) {
    float f = -1;
    int available = -1, warning = -1;
    const int ra = vexo_mon_event_is_available(mon, &available);
    const int rf = vexo_mon_event_get_value_as_float(mon, &f);
    const int rw = vexo_mon_event_is_warning_condition_met(mon, &warning);
    const char* message = nullptr;
    vexo_mon_get_last_error(mon, &message);
    static_cast<Events*>(user)->Add(fmt::format("availability {} {} {} (value: {}, warning: {}, \"{}\")", Head(mon), ra,
                                                available, rf, rw, message ? message : ""));
}

class MonitorService : public ServiceModelTest {
protected:
    // Registers a factory, not a model, so each device that a test opens gets a MonitorServices
    // built for its own type.
    void SetUp() override {
        Start([](DeviceType type, LibraryGetters getters) {
            return std::make_unique<MonitorServices>(type, std::move(getters));
        });
    }
    void TearDown() override {
        ServiceModelTest::TearDown();  // the model's thread ends before events_ goes
    }
    // The items are put in place before Open because the model queries the ADC and state lists
    // while it is being initialised. The serial is derived from the type, for example "MON5", and
    // is used both to attach and to open.
    vexo_emu::Device& OpenBoard(int type) {
        const std::string serial = "MON" + std::to_string(type);
        vexo_emu::Device& device = Attach(type, serial);
        device.Items().Clear();  // only the items under test, on either family
        device.Items().Add(vexo_emu::AdcItem{.name = "TEMP_ADC", .value = 36.5f, .min = -40.0f, .max = 125.0f});
        device.Items().Add(vexo_emu::StateItem{.name = "MODE", .value = 3, .min = 0, .max = 7});
        EXPECT_TRUE(Open(serial));
        return device;
    }
    // Passes &events_ as the user pointer, which the callbacks cast back to Events. A failed
    // ASSERT only leaves this function; the calling test runs on.
    void Watch(const char* id, bool values, bool availability) {
        if (values) {
            ASSERT_EQ(vexo_mon_event_set_onvaluechanged(ctx_, id, OnValue, &events_), 0) << LastError();
        }
        if (availability) {
            ASSERT_EQ(vexo_mon_event_set_onavailabilitychanged(ctx_, id, OnAvailability, &events_), 0) << LastError();
        }
    }
    Events events_;
};

TEST_F(MonitorService, ListingAndFetchingOnBothFamilies) {
    for (int type : {5, 8}) {
        SCOPED_TRACE(type);
        vexo_emu::Device& device = OpenBoard(type);
        int count = -1;
        ASSERT_EQ(vexo_mon_count(ctx_, &count), 0) << LastError();
        EXPECT_EQ(count, 4);
        const std::pair<const char*, const char*> listed[] = {
            {"TEMP", "float"}, {"STATE", "int"}, {"NOFETCH", "float"}, {"QUIET", "int"}};
        // `i` is the position in the order of adding, not the lookup index: TEMP is at position 0
        // although its lookup index is 1.
        for (int i = 0; i < 4; ++i) {
            const char* id = nullptr;
            const char* type_text = nullptr;
            ASSERT_EQ(vexo_mon_id(ctx_, i, &id), 0);
            EXPECT_STREQ(id, listed[i].first);
            ASSERT_EQ(vexo_mon_datatype(ctx_, id, &type_text), 0);
            EXPECT_STREQ(type_text, listed[i].second);
        }
        float f = -1;
        int n = -1;
        ASSERT_EQ(vexo_mon_fetch_value_float(ctx_, "TEMP", &f), 0) << LastError();
        // 36.5 has an exact binary representation, so plain equality is enough.
        EXPECT_EQ(f, 36.5f);
        ASSERT_EQ(vexo_mon_fetch_value_int(ctx_, "STATE", &n), 0) << LastError();
        EXPECT_EQ(n, 3);
        // Fetched anew each time.
        device.Items().SetStateValue("MODE", 6);
        ASSERT_EQ(vexo_mon_fetch_value_int(ctx_, "STATE", &n), 0);
        EXPECT_EQ(n, 6);

        // Marker values: the checks after the table show that none of the failing calls wrote to
        // its output.
        const char* text = "untouched";
        f = -7;
        n = -7;
        // A braced list is evaluated in order, so each outcome is taken before the next call is
        // made. The rows cover a fetch as the wrong type, a monitor without a fetch function, ids
        // that differ only in case or by a trailing space, and the indices just outside 0 to 3.
        const std::pair<Outcome, Outcome> failures[] = {
            {OutcomeOf(ctx_, vexo_mon_fetch_value_int(ctx_, "TEMP", &n)), {-2, "bad any_cast"}},
            {OutcomeOf(ctx_, vexo_mon_fetch_value_float(ctx_, "STATE", &f)), {-2, "bad any_cast"}},
            {OutcomeOf(ctx_, vexo_mon_fetch_value_float(ctx_, "NOFETCH", &f)), {-2, "bad any_cast"}},
            {OutcomeOf(ctx_, vexo_mon_fetch_value_float(ctx_, "temp", &f)), {-3, "Monitor \"temp\" is invalid"}},
            {OutcomeOf(ctx_, vexo_mon_datatype(ctx_, "TEMP ", &text)), {-3, "Monitor \"TEMP \" is invalid"}},
            {OutcomeOf(ctx_, vexo_mon_id(ctx_, 4, &text)), {-3, "Monitor index is out of range"}},
            {OutcomeOf(ctx_, vexo_mon_id(ctx_, -1, &text)), {-3, "Monitor index is out of range"}},
        };
        for (const auto& [got, expected] : failures) EXPECT_EQ(got, expected);
        EXPECT_EQ(f, -7);
        EXPECT_EQ(n, -7);
        EXPECT_STREQ(text, "untouched");
        // The next type can be opened only once this device is closed.
        Close();
    }
}

TEST_F(MonitorService, InterruptRecordsReachTheCallbacksWithTheirFlags) {
    vexo_emu::Device& device = OpenBoard(8);
    Watch("TEMP", true, true);
    Watch("STATE", true, true);
    // The first argument is the lookup index, and the two flags are warning and then error, so
    // (false, true) becomes "w0 e1". Values travel as float even for an int monitor: 2.9 must
    // arrive as 2, which tells truncation from rounding, and -4.0 as -4.
    const vexo_emu::MonitorRecord records[] = {
        vexo_emu::MonitorRecord::Value(1, 21.5f, 10, false, true),
        vexo_emu::MonitorRecord::Value(2, 2.9f, 11, true, false),
        vexo_emu::MonitorRecord::Unavailable(1, 12),
        vexo_emu::MonitorRecord::Value(2, -4.0f, 13, true, true),
    };
    device.PushMonitorRecords(records);
    // The lines must come in the order of the records, across both monitors and both kinds of
    // callback. The unavailable record appears only as an availability line, where reading the
    // value fails with -2.
    EXPECT_THAT(events_.WaitFor(4),
                ElementsAre("value TEMP float 21.5 (int: -2) w0 e1 (available: -2)",
                            "value STATE int 2 (float: -2) w1 e0 (available: -2)",
                            "availability TEMP float 0 0 (value: -2, warning: -2, \"Cannot query interface\")",
                            "value STATE int -4 (float: -2) w1 e1 (available: -2)"));
}

// Records of one transfer: one without a callback, one of an index no monitor has, one
// availability report without a callback: none of them loses the others.
TEST_F(MonitorService, RecordsWithoutCallbackOrWithUnknownIndexLoseNoOther) {
    vexo_emu::Device& device = OpenBoard(8);
    Watch("TEMP", true, false);
    Watch("STATE", true, false);
    // The records to be dropped stand before, between and after the first one that is heard, and
    // the last record is heard again. Its line can therefore appear only if all the others were
    // passed over without ending the transfer.
    const vexo_emu::MonitorRecord records[] = {
        vexo_emu::MonitorRecord::Value(4, 1.0f, 1),       // QUIET: nobody listens
        vexo_emu::MonitorRecord::Value(99, 2.0f, 2),      // no such monitor
        vexo_emu::MonitorRecord::Value(1, 3.0f, 3),
        vexo_emu::MonitorRecord::Unavailable(2, 4),       // STATE: no availability callback
        vexo_emu::MonitorRecord::Value(0xFF, 5.0f, 5),    // the index of entries without one
        vexo_emu::MonitorRecord::Value(2, 7.0f, 6),
    };
    device.PushMonitorRecords(records);
    // Six records must give exactly two lines; a line for any of the other four would break the
    // match.
    EXPECT_THAT(events_.WaitFor(2), ElementsAre("value TEMP float 3 (int: -2) w0 e0 (available: -2)",
                                                "value STATE int 7 (float: -2) w0 e0 (available: -2)"));
    // A callback registered now applies to the next report.
    Watch("QUIET", true, false);
    const vexo_emu::MonitorRecord next[] = {vexo_emu::MonitorRecord::Value(4, 8.0f, 7)};
    device.PushMonitorRecords(next);
    // The third line in all, after the two from the first transfer. QUIET's earlier record, with
    // value 1, is not delivered late: the new line carries 8.
    EXPECT_EQ(events_.WaitFor(3).back(), "value QUIET int 8 (float: -2) w0 e0 (available: -2)");
}

// The list itself, without a device.
struct Callbacks : vexo_sdkcpp::IMonitorCallbackProvider {
    // Records lookups and calls in the order they happen, so a test can tell a callback that was
    // looked up from one that was also called.
    std::vector<std::string> asked;
    // Offers the three cases a report can meet: a working callback for "A", an empty function for
    // "B" and an exception for other ids. The callback keeps `this`, so the object must outlive
    // the list that uses it.
    std::function<void(vexo_sdkcpp::IMonitorData&)> GetMonitorCallbackForValueChangedEvent(std::string_view id) override {
        asked.push_back(fmt::format("value {}", id));
        if (id == "A") return [this](vexo_sdkcpp::IMonitorData& e) { asked.push_back(fmt::format("called {}", e.GetMonitorId())); };
        if (id == "B") return {};
        throw std::out_of_range("no callback");
    }
    std::function<void(vexo_sdkcpp::IMonitorData&)> GetMonitorCallbackForAvailabilityChangedEvent(
        std::string_view id) override {
        asked.push_back(fmt::format("availability {}", id));
        throw std::out_of_range("no callback");
    }
};

TEST(MonitorList, OneEntryPerIdAndBuildersThatOutliveLaterAdds) {
    Callbacks callbacks;
    vexo_impl::MonitorImpl monitors(callbacks);
    auto first = monitors.Add("A", "float");
    // Enough entries to move the list's storage.
    for (int i = 0; i < 64; ++i) monitors.Add("M" + std::to_string(i), "int");
    // The builder was obtained before 64 further adds, so it must still find entry "A" wherever
    // the list now keeps it.
    first.SetLookupIndex(7).SetFetchMonitoredValueFunction([] { return std::any(1.5f); });
    EXPECT_EQ(monitors.GetMonitorIdAndDataTypeForIndex(7), std::make_pair(std::string_view("A"), std::string_view("float")));
    EXPECT_EQ(std::any_cast<float>(monitors.FetchMonitoredValue("A")), 1.5f);

    // The id alone decides: "A" is refused although the data type differs this time.
    EXPECT_THAT([&] { monitors.Add("A", "int"); },
                ::testing::ThrowsMessage<std::logic_error>(::testing::HasSubstr("\"A\"")));
    EXPECT_THROW(monitors.Add("C", "double"), std::invalid_argument);
    // One "A" and 64 "M" entries make 65, so neither refused Add left an entry behind, and "A" is
    // still a float.
    EXPECT_EQ(monitors.GetMonitorCount(), 65);
    EXPECT_EQ(monitors.GetMonitorDataType("A"), "float");
    EXPECT_THAT([&] { monitors.GetMonitorIdAndDataTypeForIndex(8); },
                ::testing::ThrowsMessage<std::out_of_range>(::testing::StrEq("Monitor index 8 is invalid")));
    // Entries without an index are never found by one.
    EXPECT_THROW(monitors.GetMonitorIdAndDataTypeForIndex(vexo_impl::MonitorImpl::kNoLookupIndex), std::out_of_range);
    // A known id without a fetch function gives an empty value, not an exception.
    EXPECT_FALSE(monitors.FetchMonitoredValue("M0").has_value());
}

TEST(MonitorList, ReportsLookTheCallbackUpAndDropWhatNobodyListensTo) {
    Callbacks callbacks;
    vexo_impl::MonitorImpl monitors(callbacks);
    monitors.Add("A", "float");
    monitors.Add("B", "int");
    monitors.Add("C", "int");
    monitors.OnMonitorFloatValueUpdate("A", 1.0f, false, false, 0);
    monitors.OnMonitorIntValueUpdate("B", 1, false, false, 0);  // an empty function
    monitors.OnMonitorIntValueUpdate("C", 1, false, false, 0);  // none registered
    // The provider throws std::out_of_range for this lookup, as it did for "C", and the report is
    // dropped without the exception reaching the caller.
    monitors.OnMonitorUnavailable("A", 0);
    EXPECT_THAT(callbacks.asked, ElementsAre("value A", "called A", "value B", "value C", "availability A"));
    // The same exception type does escape when the id is not in the list, so only a missing
    // callback is tolerated, not an unknown monitor.
    EXPECT_THAT([&] { monitors.OnMonitorUnavailable("Z", 0); },
                ::testing::ThrowsMessage<std::out_of_range>(::testing::StrEq("Monitor \"Z\" is invalid")));
}

}  // namespace
}  // namespace devices_test

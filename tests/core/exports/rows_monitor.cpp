// Monitors on the context and the getters on the monitor event handle.
#include <any>

#include "export_rows.hpp"
#include "vexo/monitor.h"
#include "vexo/monitor_events.h"

namespace exports_test {
namespace {

using vexo_sdkcpp::IMonitorManager;
using vexo_sdkcpp::IMonitorValueGetter;

Row EventText(const char* function, int (*f)(vexo_mon_t*, const char**), const char* out, const char* op) {
    return Row{.function = function,
               .on = On::Monitor,
               .pointers = {out},
               .arrange = [op = std::string(op)](kit::Script& s) { s.Returns(op, "event-text"); },
               .call = OnMonitor([f](vexo_mon_t* m, Args& a) { return f(m, a.Out<const char*>()); }),
               .calls = {NoArgumentCall(op)},
               .verify = [](const Args& a) { EXPECT_EQ(TextAt(a, 0), "event-text"); }};
}

template <class T>
Row EventValue(const char* function, int (*f)(vexo_mon_t*, T*), T value) {
    return Row{.function = function,
               .on = On::Monitor,
               .pointers = {"value_"},
               .remove = MissingView(On::Monitor, "GetValueChangedEventArgs"),
               .arrange = [value](kit::Script& s) { s.Returns("GetValue", std::any(value)); },
               .call = OnMonitor([f](vexo_mon_t* m, Args& a) { return f(m, a.Out<T>()); }),
               .calls = {"GetValueChangedEventArgs()", "GetValue()"},
               .verify = [value](const Args& a) { EXPECT_EQ(a.Get<T>(0), value); }};
}

Row EventFlag(const char* function, int (*f)(vexo_mon_t*, int*), const char* out, const char* getter, const char* op) {
    return Row{.function = function,
               .on = On::Monitor,
               .pointers = {out},
               .remove = MissingView(On::Monitor, getter),
               .arrange = [op = std::string(op)](kit::Script& s) { s.Returns(op, true); },
               .call = OnMonitor([f](vexo_mon_t* m, Args& a) { return f(m, a.Out<int>()); }),
               .calls = {std::string(getter) + "()", NoArgumentCall(op)},
               .verify = [](const Args& a) { EXPECT_EQ(a.Get<int>(0), 1); }};
}

}  // namespace

#define FN(f) #f, f

std::vector<Row> MonitorRows() {
    return {
        CountRow<IMonitorManager>(FN(vexo_mon_count), "GetMonitorCount"),
        IdRow<IMonitorManager>(FN(vexo_mon_id), "mon_id_", "GetMonitorId"),
        TextOfRow<IMonitorManager>(FN(vexo_mon_datatype), "mon_id_", "mon_datatype_", "GetMonitorDataType"),
        ValueOfRow<IMonitorValueGetter>(FN(vexo_mon_fetch_value_float), "mon_id_", "value_", "FetchMonitoredValue",
                                        std::any(3.25f), 3.25f),
        ValueOfRow<IMonitorValueGetter>(FN(vexo_mon_fetch_value_int), "mon_id_", "value_", "FetchMonitoredValue",
                                        std::any(-12), -12),

        EventText(FN(vexo_mon_event_id), "mon_id_", "GetMonitorId"),
        EventText(FN(vexo_mon_event_datatype), "mon_datatype_", "GetMonitorDataType"),
        EventValue(FN(vexo_mon_event_get_value_as_float), 1.5f),
        EventValue(FN(vexo_mon_event_get_value_as_int), 42),
        EventFlag(FN(vexo_mon_event_is_warning_condition_met), "condition_is_met_", "GetValueChangedEventArgs",
                  "IsWarningConditionMet"),
        EventFlag(FN(vexo_mon_event_is_error_condition_met), "condition_is_met_", "GetValueChangedEventArgs",
                  "IsErrorConditionMet"),
        EventFlag(FN(vexo_mon_event_is_available), "available_", "GetAvailabilityChangedEventArgs", "IsAvailable"),
    };
}

}  // namespace exports_test

// The monitor exports (contracts: vexo/monitor.h, vexo/monitor_events.h). Values travel as
// std::any; any_cast to the asked type never converts, and its std::bad_any_cast is what the
// frame turns into -2.
#include <any>
#include <string_view>

#include "vexo/monitor.h"
#include "vexo/monitor_events.h"
#include "vexo_sdkcpp/call_frame.hpp"
#include "vexo_sdkcpp/monitor.hpp"

using vexo_sdkcpp::IMonitorData;
using vexo_sdkcpp::IMonitorManager;
using vexo_sdkcpp::IMonitorValueGetter;

extern "C" {

// The count is taken into a local before the caller's variable is written, so an exception from
// the manager leaves *count_ as it was. The other exports here that fill a result keep the same
// order. __func__ is evaluated outside the lambda, where it still names the export; inside, it
// would name the lambda's call operator.
VEXO_API int vexo_mon_count(vexo_ctx_t* ctx, int* count_) {
    return vexo::CallService<IMonitorManager>(ctx, __func__, {VEXO_ARG(count_)}, [&](IMonitorManager& monitors) {
        const int count = monitors.GetMonitorCount();
        *count_ = count;
    });
}

// index is passed to the manager as given, with no range check at this level, so GetMonitorId
// decides what an out-of-range index does.
VEXO_API int vexo_mon_id(vexo_ctx_t* ctx, int index, const char** mon_id_) {
    return vexo::CallService<IMonitorManager>(ctx, __func__, {VEXO_ARG(mon_id_)}, [&](IMonitorManager& monitors) {
        // The caller gets the view's own pointer, with neither a copy nor a length. The manager's
        // text therefore has to be null-terminated and has to outlive this call.
        const std::string_view id = monitors.GetMonitorId(index);
        *mon_id_ = id.data();
    });
}

VEXO_API int vexo_mon_datatype(vexo_ctx_t* ctx, const char* mon_id_, const char** mon_datatype_) {
    return vexo::CallService<IMonitorManager>(ctx, __func__, {VEXO_ARG(mon_id_), VEXO_ARG(mon_datatype_)},
                                              [&](IMonitorManager& monitors) {
                                                  // As with the id, only the bare pointer crosses the
                                                  // C boundary, so a view into a temporary or into the
                                                  // middle of a longer string would not do here.
                                                  const std::string_view type = monitors.GetMonitorDataType(mon_id_);
                                                  *mon_datatype_ = type.data();
                                              });
}

VEXO_API int vexo_mon_fetch_value_float(vexo_ctx_t* ctx, const char* mon_id_, float* value_) {
    return vexo::CallService<IMonitorValueGetter>(ctx, __func__, {VEXO_ARG(mon_id_), VEXO_ARG(value_)},
                                                  [&](IMonitorValueGetter& getter) {
                                                      // Held in a local so that the type check on the next
                                                      // line works on one fetched value.
                                                      const std::any value = getter.FetchMonitoredValue(mon_id_);
                                                      // Matches only a stored float: a monitor holding the
                                                      // int 3 throws here instead of yielding 3.0, and so
                                                      // does one holding a double. *value_ is not touched
                                                      // in either case.
                                                      const float v = std::any_cast<float>(value);
                                                      *value_ = v;
                                                  });
}

VEXO_API int vexo_mon_fetch_value_int(vexo_ctx_t* ctx, const char* mon_id_, int* value_) {
    return vexo::CallService<IMonitorValueGetter>(ctx, __func__, {VEXO_ARG(mon_id_), VEXO_ARG(value_)},
                                                  [&](IMonitorValueGetter& getter) {
                                                      const std::any value = getter.FetchMonitoredValue(mon_id_);
                                                      // The stored type must be exactly int. A float 2.5
                                                      // is not truncated to 2, and a bool or an unsigned
                                                      // value throws as well.
                                                      const int v = std::any_cast<int>(value);
                                                      *value_ = v;
                                                  });
}

// The event exports work on the vexo_mon_t handle through CallData, with no context and no service
// type to name.
VEXO_API int vexo_mon_event_id(vexo_mon_t* mon, const char** mon_id_) {
    return vexo::CallData(mon, __func__, {VEXO_ARG(mon_id_)}, [&](IMonitorData& event) {
        // The pointer refers to text the event data exposes, so it is good only while that text
        // exists; a caller that needs it longer must copy it.
        const std::string_view id = event.GetMonitorId();
        *mon_id_ = id.data();
    });
}

VEXO_API int vexo_mon_event_datatype(vexo_mon_t* mon, const char** mon_datatype_) {
    return vexo::CallData(mon, __func__, {VEXO_ARG(mon_datatype_)}, [&](IMonitorData& event) {
        const std::string_view type = event.GetMonitorDataType();
        *mon_datatype_ = type.data();
    });
}

VEXO_API int vexo_mon_event_get_value_as_float(vexo_mon_t* mon, float* value_) {
    return vexo::CallData(mon, __func__, {VEXO_ARG(value_)}, [&](IMonitorData& event) {
        const std::any value = event.GetValueChangedEventArgs().GetValue();
        // Same exact-type rule as the fetch by id: an event carrying an int has to be read with
        // the int variant.
        const float v = std::any_cast<float>(value);
        *value_ = v;
    });
}

VEXO_API int vexo_mon_event_get_value_as_int(vexo_mon_t* mon, int* value_) {
    return vexo::CallData(mon, __func__, {VEXO_ARG(value_)}, [&](IMonitorData& event) {
        const std::any value = event.GetValueChangedEventArgs().GetValue();
        const int v = std::any_cast<int>(value);
        *value_ = v;
    });
}

VEXO_API int vexo_mon_event_is_warning_condition_met(vexo_mon_t* mon, int* condition_is_met_) {
    return vexo::CallData(mon, __func__, {VEXO_ARG(condition_is_met_)}, [&](IMonitorData& event) {
        // The bool becomes exactly 1 or 0, since the C interface reports conditions as int.
        const bool met = event.GetValueChangedEventArgs().IsWarningConditionMet();
        *condition_is_met_ = met ? 1 : 0;
    });
}

VEXO_API int vexo_mon_event_is_error_condition_met(vexo_mon_t* mon, int* condition_is_met_) {
    return vexo::CallData(mon, __func__, {VEXO_ARG(condition_is_met_)}, [&](IMonitorData& event) {
        const bool met = event.GetValueChangedEventArgs().IsErrorConditionMet();
        *condition_is_met_ = met ? 1 : 0;
    });
}

VEXO_API int vexo_mon_event_is_available(vexo_mon_t* mon, int* available_) {
    return vexo::CallData(mon, __func__, {VEXO_ARG(available_)}, [&](IMonitorData& event) {
        // Availability comes from its own event arguments, separate from the ones that carry the
        // value and the warning and error conditions.
        const bool available = event.GetAvailabilityChangedEventArgs().IsAvailable();
        *available_ = available ? 1 : 0;
    });
}

// There is no body to run here, so the out pointer goes straight to ReadLastError instead of
// through CallData.
VEXO_API int vexo_mon_get_last_error(vexo_mon_t* mon, const char** message_) {
    return vexo::ReadLastError(mon, message_, __func__);
}

}  // extern "C"

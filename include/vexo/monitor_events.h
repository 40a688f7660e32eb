/**
 * @file vexo/monitor_events.h
 * @brief Monitor events that the device reports by itself, delivered to registered callbacks.
 */
#ifndef VEXO_MONITOR_EVENTS_H
#define VEXO_MONITOR_EVENTS_H

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

/**
 * @defgroup vexo_monitor_events Monitor events
 * @brief Callbacks for a monitor's value changes and loss of availability, and the getters
 *        that read an event.
 *
 * The second board family reports value changes of its monitors, with their warning and
 * error conditions, and monitors becoming unavailable, by itself. Each event calls the
 * callback registered for its monitor id and kind, on the "SDK monitor" thread, with a
 * short-lived ::vexo_mon_t handle; inside that call the `vexo_mon_event_*` getters read the
 * event. An event whose monitor has no callback of its kind is dropped. The registrations
 * are looked up anew for every event, so a change applies from the next event on.
 *
 * Inside a monitor callback vexo_acq_begin(), vexo_acq_end() and vexo_dev_close() on the same
 * context are refused with -2; the fetch functions of @ref vexo_monitor and the registration
 * functions may be called.
 * @{
 */

/**
 * @brief The handle of one monitor event; opaque, valid only during the monitor callback's
 *        call that received it.
 */
typedef struct VexoMonitor vexo_mon_t;

/**
 * @brief The caller's callback for a monitor's value change, called on the thread that
 *        reports the event (the "SDK monitor" thread), one event at a time.
 *
 * @param mon The event; valid, with its texts, only until the callback returns. It answers
 *            vexo_mon_event_get_value_as_float() or vexo_mon_event_get_value_as_int() and the
 *            two condition getters.
 * @param user_data The pointer given at registration, passed on untouched.
 */
typedef void (*vexo_mon_valuechanged_func)(vexo_mon_t* mon, void* user_data);

/**
 * @brief The caller's callback for a change of a monitor's availability, called on the
 *        thread that reports the event (the "SDK monitor" thread), one event at a time.
 *
 * @param mon The event; valid, with its texts, only until the callback returns. It answers
 *            vexo_mon_event_is_available().
 * @param user_data The pointer given at registration, passed on untouched.
 */
typedef void (*vexo_mon_availabilitychanged_func)(vexo_mon_t* mon, void* user_data);

/**
 * @brief Registers, replaces or removes the value-changed callback of a monitor.
 *
 * Needs no opened device: registrations belong to the context, are used by every device
 * opened later and survive closing. Any text is accepted as an id and matched exactly; an id
 * that the device does not have is kept and never called. The id is copied. May be called
 * from any thread, also from inside a callback.
 *
 * @param ctx The context.
 * @param mon_id_ The monitor's id, NUL-terminated.
 * @param func The callback; null removes the monitor's value-changed registration.
 * @param user_data Passed to @p func untouched; may be null. It must stay valid while the
 *        callback is registered and until a running call of it has returned.
 * @return 0 on success; -5 when @p ctx or @p mon_id_ is null; -3 when @p func is null and the
 *         monitor has no value-changed registration ("On value changed callback not found for
 *         monitor" and the id in double quotes).
 */
VEXO_API int vexo_mon_event_set_onvaluechanged(vexo_ctx_t* ctx, const char* mon_id_,
                                               vexo_mon_valuechanged_func func, void* user_data);

/**
 * @brief Registers, replaces or removes the availability-changed callback of a monitor.
 *
 * As vexo_mon_event_set_onvaluechanged(), for the other kind of event.
 *
 * @param ctx The context.
 * @param mon_id_ The monitor's id, NUL-terminated.
 * @param func The callback; null removes the monitor's availability-changed registration.
 * @param user_data Passed to @p func untouched; may be null. It must stay valid while the
 *        callback is registered and until a running call of it has returned.
 * @return 0 on success; -5 when @p ctx or @p mon_id_ is null; -3 when @p func is null and the
 *         monitor has no availability-changed registration ("On availability changed callback
 *         not found for monitor" and the id in double quotes).
 */
VEXO_API int vexo_mon_event_set_onavailabilitychanged(vexo_ctx_t* ctx, const char* mon_id_,
                                                      vexo_mon_availabilitychanged_func func,
                                                      void* user_data);

/**
 * @brief Id of the event's monitor.
 *
 * @param mon The event.
 * @param[out] mon_id_ Receives a NUL-terminated id owned by the library, valid at least until
 *             the callback returns.
 * @return 0 on success; -5 when @p mon or @p mon_id_ is null.
 */
VEXO_API int vexo_mon_event_id(vexo_mon_t* mon, const char** mon_id_);

/**
 * @brief Data type of the event's monitor: "float" or "int".
 *
 * @param mon The event.
 * @param[out] mon_datatype_ Receives "float" or "int", owned by the library, valid at least
 *             until the callback returns.
 * @return 0 on success; -5 when @p mon or @p mon_datatype_ is null.
 */
VEXO_API int vexo_mon_event_datatype(vexo_mon_t* mon, const char** mon_datatype_);

/**
 * @brief The new value of a "float" monitor, in a value-changed event.
 *
 * @param mon The event.
 * @param[out] value_ Receives the value.
 * @return 0 on success; -5 when @p mon or @p value_ is null; -2 "bad any_cast" when the
 *         monitor is of type "int"; -2 "Cannot query interface" in an availability-changed
 *         event.
 */
VEXO_API int vexo_mon_event_get_value_as_float(vexo_mon_t* mon, float* value_);

/**
 * @brief The new value of an "int" monitor, in a value-changed event.
 *
 * @param mon The event.
 * @param[out] value_ Receives the value.
 * @return 0 on success; -5 when @p mon or @p value_ is null; -2 "bad any_cast" when the
 *         monitor is of type "float"; -2 "Cannot query interface" in an availability-changed
 *         event.
 */
VEXO_API int vexo_mon_event_get_value_as_int(vexo_mon_t* mon, int* value_);

/**
 * @brief Tells whether the new value meets the monitor's warning condition, in a
 *        value-changed event.
 *
 * @param mon The event.
 * @param[out] condition_is_met_ Receives 1 when it does, else 0.
 * @return 0 on success; -5 when @p mon or @p condition_is_met_ is null; -2 "Cannot query
 *         interface" in an availability-changed event.
 */
VEXO_API int vexo_mon_event_is_warning_condition_met(vexo_mon_t* mon, int* condition_is_met_);

/**
 * @brief Tells whether the new value meets the monitor's error condition, in a value-changed
 *        event.
 *
 * @param mon The event.
 * @param[out] condition_is_met_ Receives 1 when it does, else 0.
 * @return 0 on success; -5 when @p mon or @p condition_is_met_ is null; -2 "Cannot query
 *         interface" in an availability-changed event.
 */
VEXO_API int vexo_mon_event_is_error_condition_met(vexo_mon_t* mon, int* condition_is_met_);

/**
 * @brief Tells whether the monitor is available, in an availability-changed event.
 *
 * @param mon The event.
 * @param[out] available_ Receives 1 when the monitor is available, 0 when it is not.
 * @return 0 on success; -5 when @p mon or @p available_ is null; -2 "Cannot query interface"
 *         in a value-changed event.
 */
VEXO_API int vexo_mon_event_is_available(vexo_mon_t* mon, int* available_);

/**
 * @brief Reads the monitor handle's last-error text: the message of the last getter on
 *        @p mon that failed, or "" when that call succeeded.
 *
 * Each event's handle starts with an empty text. Reading does not change it.
 *
 * @param mon The event.
 * @param[out] message_ Receives a NUL-terminated text owned by the library, valid until the
 *             next call on @p mon or until the callback returns.
 * @return 0 on success; -5 when @p mon or @p message_ is null.
 */
VEXO_API int vexo_mon_get_last_error(vexo_mon_t* mon, const char** message_);

/** @} */

VEXO_EXTERN_C_END

#endif /* VEXO_MONITOR_EVENTS_H */

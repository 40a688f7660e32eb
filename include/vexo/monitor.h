/**
 * @file vexo/monitor.h
 * @brief Monitored values of the opened detector: voltages, currents, temperatures, states
 *        and power-good signals.
 */
#ifndef VEXO_MONITOR_H
#define VEXO_MONITOR_H

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

/**
 * @defgroup vexo_monitor Monitors
 * @brief Listing the detector's monitors and reading their values on request; the events
 *        that the second board family reports by itself are in @ref vexo_monitor_events.
 *
 * Each monitor has an id and a data type, "float" or "int"; its value is read with the fetch
 * function of that type, and reading it as the other type fails with -2 "bad any_cast"
 * (nothing is converted). Ids are matched exactly, case included. The list is fixed once the
 * device is open, so these functions may run on any thread, also while monitor events are
 * being reported. Without an opened device every one of them returns -2 "Context is not
 * valid".
 * @{
 */

/**
 * @brief Number of monitors of the opened detector.
 *
 * @param ctx The context.
 * @param[out] count_ Receives the count.
 * @return 0 on success; -5 when @p ctx or @p count_ is null; -2 "Context is not valid" without
 *         an opened device.
 */
VEXO_API int vexo_mon_count(vexo_ctx_t* ctx, int* count_);

/**
 * @brief Id of the monitor at an index.
 *
 * @param ctx The context.
 * @param index From 0 to vexo_mon_count() - 1.
 * @param[out] mon_id_ Receives a NUL-terminated id owned by the library, valid until the
 *             device is closed.
 * @return 0 on success; -3 "Monitor index is out of range"; -5 when @p ctx or @p mon_id_ is
 *         null; -2 "Context is not valid" without an opened device.
 */
VEXO_API int vexo_mon_id(vexo_ctx_t* ctx, int index, const char** mon_id_);

/**
 * @brief Data type of a monitor: "float" or "int".
 *
 * @param ctx The context.
 * @param mon_id_ The monitor's id.
 * @param[out] mon_datatype_ Receives "float" or "int", owned by the library, valid until the
 *             device is closed.
 * @return 0 on success; -3 when the id is not listed (the text names it: Monitor "..." is
 *         invalid); -5 when @p ctx, @p mon_id_ or @p mon_datatype_ is null (in that order);
 *         -2 "Context is not valid" without an opened device.
 */
VEXO_API int vexo_mon_datatype(vexo_ctx_t* ctx, const char* mon_id_, const char** mon_datatype_);

/**
 * @brief Reads the current value of a "float" monitor from the device.
 *
 * @param ctx The context.
 * @param mon_id_ The monitor's id.
 * @param[out] value_ Receives the value.
 * @return 0 on success; -2 "bad any_cast" when the monitor is not of type "float"; -3 when the
 *         id is not listed; -5 when @p ctx, @p mon_id_ or @p value_ is null; -2 "Context is not
 *         valid" without an opened device; -1 when reading the device fails.
 */
VEXO_API int vexo_mon_fetch_value_float(vexo_ctx_t* ctx, const char* mon_id_, float* value_);

/**
 * @brief Reads the current value of an "int" monitor (a state or a power-good signal) from
 *        the device.
 *
 * @param ctx The context.
 * @param mon_id_ The monitor's id.
 * @param[out] value_ Receives the value.
 * @return 0 on success; -2 "bad any_cast" when the monitor is not of type "int"; -3 when the id
 *         is not listed; -5 when @p ctx, @p mon_id_ or @p value_ is null; -2 "Context is not
 *         valid" without an opened device; -1 when reading the device fails.
 */
VEXO_API int vexo_mon_fetch_value_int(vexo_ctx_t* ctx, const char* mon_id_, int* value_);

/** @} */

VEXO_EXTERN_C_END

#endif /* VEXO_MONITOR_H */

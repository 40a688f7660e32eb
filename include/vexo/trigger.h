/**
 * @file vexo/trigger.h
 * @brief Trigger modes, the shutter duration and the software trigger.
 */
#ifndef VEXO_TRIGGER_H
#define VEXO_TRIGGER_H

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

/**
 * @defgroup vexo_trigger Trigger and shutter
 * @brief Choosing how the shutter is opened, how long it stays open, and opening it by
 *        software.
 *
 * Every device type offers this family. The trigger modes are the device's own; a mode
 * decides whether the shutter duration and the software trigger apply. Mode ids are matched
 * exactly. Without an opened device every function returns -2 "Context is not valid"; a
 * failed device request gives -1.
 * @{
 */

/**
 * @brief Number of trigger modes of the opened detector.
 *
 * @param ctx The context.
 * @param[out] count_ Receives the count.
 * @return 0 on success; -5 when @p ctx or @p count_ is null; -2 "Context is not valid" without
 *         an opened device.
 */
VEXO_API int vexo_trigger_mode_count(vexo_ctx_t* ctx, int* count_);

/**
 * @brief Id of the trigger mode at an index.
 *
 * @param ctx The context.
 * @param index From 0 to vexo_trigger_mode_count() - 1.
 * @param[out] trigger_mode_ Receives a NUL-terminated id owned by the library, valid until the
 *             device is closed.
 * @return 0 on success; -3 "Trigger mode out of range"; -5 when @p ctx or @p trigger_mode_ is
 *         null; -2 "Context is not valid" without an opened device.
 */
VEXO_API int vexo_trigger_mode_id(vexo_ctx_t* ctx, int index, const char** trigger_mode_);

/**
 * @brief Selects the trigger mode of the following acquisitions.
 *
 * @param ctx The context.
 * @param trigger_mode_ The mode's id (see vexo_trigger_mode_id()).
 * @return 0 on success; -3 "Trigger mode out of range" when the device does not offer the
 *         mode; -5 when @p ctx or @p trigger_mode_ is null; -2 "Context is not valid" without
 *         an opened device; -1 when a device request fails.
 */
VEXO_API int vexo_trigger_mode_select(vexo_ctx_t* ctx, const char* trigger_mode_);

/**
 * @brief Sets how long the shutter stays open once opened, in trigger modes that use a
 *        duration.
 *
 * @param ctx The context.
 * @param seconds The open time, in seconds; the device counts it in ticks of 25 ns.
 * @return 0 on success; -1 "Not supported in current trigger mode" when the selected mode
 *         uses no duration; -3 when @p seconds is NaN, infinite, negative or beyond what the
 *         device can count: nothing is sent then; -5 when @p ctx is null; -2 "Context is not valid"
 *         without an opened device; -1 when a device request fails.
 */
VEXO_API int vexo_trigger_set_shutter_duration(vexo_ctx_t* ctx, float seconds);

/**
 * @brief Opens the shutter now, once, in the running acquisition.
 *
 * @param ctx The context.
 * @return 0 on success; -1 "Acquisition not started" without a begun acquisition; -1 "Not
 *         supported in current trigger mode" or "Trigger mode not selected" when the
 *         selected mode has no software trigger; -5 when @p ctx is null; -2 "Context is not
 *         valid" without an opened device; -1 when a device request fails.
 */
VEXO_API int vexo_trigger(vexo_ctx_t* ctx);

/** @} */

VEXO_EXTERN_C_END

#endif /* VEXO_TRIGGER_H */

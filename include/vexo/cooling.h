/**
 * @file vexo/cooling.h
 * @brief The detector's cooling channels.
 */
#ifndef VEXO_COOLING_H
#define VEXO_COOLING_H

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

/**
 * @defgroup vexo_cooling Cooling
 * @brief Listing the cooling channels, setting their set point and reading their measured
 *        value.
 *
 * Offered by the first board family from board revision 3.00 on and by the second family;
 * on a device type without cooling every function returns -2 "Cannot query interface". Each
 * channel has its own unit (vexo_cooling_value_unit()), in which its values and limits are
 * given. Channel ids are matched exactly. Without an opened device every function returns -2
 * "Context is not valid"; a failed device request gives -1.
 * @{
 */

/**
 * @brief Number of cooling channels of the opened detector.
 *
 * @param ctx The context.
 * @param[out] count_ Receives the count.
 * @return 0 on success; -5 when @p ctx or @p count_ is null; -2 "Context is not valid" without
 *         an opened device, or "Cannot query interface" when the device has no cooling.
 */
VEXO_API int vexo_cooling_count(vexo_ctx_t* ctx, int* count_);

/**
 * @brief Id of the cooling channel at an index.
 *
 * @param ctx The context.
 * @param index From 0 to vexo_cooling_count() - 1.
 * @param[out] cooling_id_ Receives a NUL-terminated id owned by the library, valid until the
 *             device is closed.
 * @return 0 on success; -3 "Cooling index is out of range"; -5 when @p ctx or @p cooling_id_
 *         is null; -2 "Context is not valid" or "Cannot query interface".
 */
VEXO_API int vexo_cooling_id(vexo_ctx_t* ctx, int index, const char** cooling_id_);

/**
 * @brief The unit of a cooling channel's values.
 *
 * @param ctx The context.
 * @param cooling_id_ The channel's id.
 * @param[out] unit_ Receives a NUL-terminated unit text owned by the library, valid until the
 *             device is closed.
 * @return 0 on success; -3 "Cooling id is invalid" when the id is not listed; -5 when @p ctx,
 *         @p cooling_id_ or @p unit_ is null; -2 "Context is not valid" or "Cannot query
 *         interface".
 */
VEXO_API int vexo_cooling_value_unit(vexo_ctx_t* ctx, const char* cooling_id_, const char** unit_);

/**
 * @brief Measures a cooling channel's value.
 *
 * @param ctx The context.
 * @param cooling_id_ The channel's id.
 * @param[out] value_ Receives the measured value, in the channel's unit.
 * @return 0 on success; -3 "Cooling id is invalid" when the id is not listed; -5 when @p ctx,
 *         @p cooling_id_ or @p value_ is null; -2 "Context is not valid" or "Cannot query
 *         interface"; -1 when a device request fails.
 */
VEXO_API int vexo_cooling_get_actual(vexo_ctx_t* ctx, const char* cooling_id_, float* value_);

/**
 * @brief Reads a cooling channel's set point.
 *
 * @param ctx The context.
 * @param cooling_id_ The channel's id.
 * @param[out] value_ Receives the set point, in the channel's unit.
 * @return 0 on success; -3 "Cooling id is invalid" when the id is not listed; -5 when @p ctx,
 *         @p cooling_id_ or @p value_ is null; -2 "Context is not valid" or "Cannot query
 *         interface"; -1 when a device request fails.
 */
VEXO_API int vexo_cooling_get_desired(vexo_ctx_t* ctx, const char* cooling_id_, float* value_);

/**
 * @brief Sets a cooling channel's set point.
 *
 * @param ctx The context.
 * @param cooling_id_ The channel's id.
 * @param value The set point, in the channel's unit, within vexo_cooling_limits().
 * @return 0 on success; -3 when the id is not listed ("Cooling id is invalid") or when
 *         @p value is NaN, infinite or beyond what the device's setting can hold: nothing is
 *         sent then; -5 when @p ctx or @p cooling_id_ is null; -2 "Context is not valid" or
 *         "Cannot query interface"; -1 when a device request fails.
 */
VEXO_API int vexo_cooling_set_desired(vexo_ctx_t* ctx, const char* cooling_id_, float value);

/**
 * @brief The range a cooling channel's set point can take.
 *
 * @param ctx The context.
 * @param cooling_id_ The channel's id.
 * @param[out] min_ Receives the lowest set point, in the channel's unit.
 * @param[out] max_ Receives the highest set point, in the channel's unit.
 * @return 0 on success; -3 "Cooling id is invalid" when the id is not listed; -5 when @p ctx,
 *         @p cooling_id_, @p min_ or @p max_ is null (in that order); -2 "Context is not valid"
 *         or "Cannot query interface".
 */
VEXO_API int vexo_cooling_limits(vexo_ctx_t* ctx, const char* cooling_id_, float* min_, float* max_);

/** @} */

VEXO_EXTERN_C_END

#endif /* VEXO_COOLING_H */

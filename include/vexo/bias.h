/**
 * @file vexo/bias.h
 * @brief The sensor's bias supplies; voltages in volts.
 */
#ifndef VEXO_BIAS_H
#define VEXO_BIAS_H

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

/**
 * @defgroup vexo_bias Bias voltage
 * @brief Listing the sensor's bias supplies, setting their voltage and measuring it.
 *
 * Every device type offers this family. Supply ids are matched exactly. Without an opened
 * device every function returns -2 "Context is not valid"; a failed device request gives -1.
 * @{
 */

/**
 * @brief Number of bias supplies of the opened detector.
 *
 * @param ctx The context.
 * @param[out] count_ Receives the count.
 * @return 0 on success; -5 when @p ctx or @p count_ is null; -2 "Context is not valid" without
 *         an opened device.
 */
VEXO_API int vexo_bias_supply_count(vexo_ctx_t* ctx, int* count_);

/**
 * @brief Id of the bias supply at an index.
 *
 * @param ctx The context.
 * @param index From 0 to vexo_bias_supply_count() - 1.
 * @param[out] bias_id_ Receives a NUL-terminated id owned by the library, valid until the
 *             device is closed.
 * @return 0 on success; -3 "Bias id out of range"; -5 when @p ctx or @p bias_id_ is null; -2
 *         "Context is not valid" without an opened device.
 */
VEXO_API int vexo_bias_supply_id(vexo_ctx_t* ctx, int index, const char** bias_id_);

/**
 * @brief Measures a supply's bias voltage.
 *
 * This is the measured voltage, not the set point: right after vexo_bias_set() it may still
 * differ from the value set. The set point itself cannot be read back.
 *
 * @param ctx The context.
 * @param bias_id_ The supply's id.
 * @param[out] volts_ Receives the measured voltage, in volts.
 * @return 0 on success; -3 "Bias id out of range" when the id is not listed; -5 when @p ctx,
 *         @p bias_id_ or @p volts_ is null; -2 "Context is not valid" without an opened device;
 *         -1 when a device request fails.
 */
VEXO_API int vexo_bias_get(vexo_ctx_t* ctx, const char* bias_id_, float* volts_);

/**
 * @brief Sets a supply's bias voltage.
 *
 * @param ctx The context.
 * @param bias_id_ The supply's id.
 * @param volts The voltage to set, in volts, within vexo_bias_range().
 * @return 0 on success; -3 when the id is not listed ("Bias id out of range") or when @p volts
 *         is NaN, infinite or beyond what the supply's setting can hold: nothing is sent then;
 *         -5 when @p ctx or @p bias_id_ is null; -2 "Context is not valid" without an opened
 *         device; -1 when a device request fails.
 */
VEXO_API int vexo_bias_set(vexo_ctx_t* ctx, const char* bias_id_, float volts);

/**
 * @brief The range of voltages a supply can be set to.
 *
 * @param ctx The context.
 * @param bias_id_ The supply's id.
 * @param[out] min_ Receives the lowest voltage, in volts.
 * @param[out] max_ Receives the highest voltage, in volts.
 * @return 0 on success; -3 "Bias id out of range" when the id is not listed; -5 when @p ctx,
 *         @p bias_id_, @p min_ or @p max_ is null (in that order); -2 "Context is not valid"
 *         without an opened device.
 */
VEXO_API int vexo_bias_range(vexo_ctx_t* ctx, const char* bias_id_, float* min_, float* max_);

/** @} */

VEXO_EXTERN_C_END

#endif /* VEXO_BIAS_H */

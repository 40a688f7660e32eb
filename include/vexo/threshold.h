/**
 * @file vexo/threshold.h
 * @brief Energy thresholds, calibrated or as raw DAC codes.
 */
#ifndef VEXO_THRESHOLD_H
#define VEXO_THRESHOLD_H

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

/**
 * @defgroup vexo_threshold Thresholds
 * @ingroup vexo_chip
 * @brief Reading and setting the chips' energy thresholds, as energies through their
 *        calibration or as raw DAC codes.
 *
 * An energy is in the unit of the threshold's calibration coefficients; the library passes
 * it on unscaled. A threshold without a calibration refuses every energy call with -2
 * "Threshold is not calibrated"; its raw calls still work. Threshold names stay valid until
 * the next vexo_chip_refresh() or until the device is closed. An unknown name gives -3:
 * Threshold "..." is invalid on the first board family, "Threshold index is out of range" on
 * the second.
 * @{
 */

/**
 * @brief Number of thresholds of the opened detector.
 *
 * @param ctx The context.
 * @param[out] count_ Receives the count.
 * @return 0 on success; -5 when @p ctx or @p count_ is null; -2 "Context is not valid" without
 *         an opened device.
 */
VEXO_API int vexo_chip_threshold_count(vexo_ctx_t* ctx, int* count_);

/**
 * @brief Name of the threshold at an index.
 *
 * @param ctx The context.
 * @param index From 0 to vexo_chip_threshold_count() - 1.
 * @param[out] thl_id_ Receives a NUL-terminated name owned by the library, valid until the
 *             next vexo_chip_refresh() or until the device is closed.
 * @return 0 on success; -3 "Threshold index is out of range"; -5 when @p ctx or @p thl_id_ is
 *         null; -2 "Context is not valid" without an opened device.
 */
VEXO_API int vexo_chip_threshold_id(vexo_ctx_t* ctx, int index, const char** thl_id_);

/**
 * @brief Tells whether a threshold has a calibration, so that the energy calls work on it.
 *
 * @param ctx The context.
 * @param thl_id_ The threshold's name.
 * @param[out] calibrated_ Receives 1 when it has one, else 0.
 * @return 0 on success; -3 when the name is not listed; -5 when @p ctx, @p thl_id_ or
 *         @p calibrated_ is null; -2 "Context is not valid" without an opened device.
 */
VEXO_API int vexo_chip_threshold_is_calibrated(vexo_ctx_t* ctx, const char* thl_id_, int* calibrated_);

/**
 * @brief Reads a threshold as an energy.
 *
 * @param ctx The context.
 * @param thl_id_ The threshold's name.
 * @param[out] electron_volts_ Receives the energy, in the unit of the threshold's calibration.
 * @return 0 on success; -2 "Threshold is not calibrated"; -3 when the name is not listed; -5
 *         when @p ctx, @p thl_id_ or @p electron_volts_ is null; -2 "Context is not valid"
 *         without an opened device; -1 when a device request fails.
 */
VEXO_API int vexo_chip_threshold_get(vexo_ctx_t* ctx, const char* thl_id_, float* electron_volts_);

/**
 * @brief Sets a threshold to an energy, through its calibration.
 *
 * @param ctx The context.
 * @param thl_id_ The threshold's name.
 * @param value The energy, in the unit of the threshold's calibration, within
 *        vexo_chip_threshold_range().
 * @return 0 on success; -2 "Threshold is not calibrated"; -3 when the name is not listed, or
 *         when @p value is NaN, infinite or out of range once converted to a DAC code:
 *         nothing is sent then; -5 when @p ctx or @p thl_id_ is null; -2 "Context is not
 *         valid" without an opened device; -1 when a device request fails.
 */
VEXO_API int vexo_chip_threshold_set(vexo_ctx_t* ctx, const char* thl_id_, float value);

/**
 * @brief The range of energies a threshold can be set to, and its noise level.
 *
 * @param ctx The context.
 * @param thl_id_ The threshold's name.
 * @param[out] min_ Receives the lowest energy.
 * @param[out] max_ Receives the highest energy.
 * @param[out] noise_ Receives the noise level, in the same unit.
 * @return 0 on success; -2 "Threshold is not calibrated"; -3 when the name is not listed; -5
 *         when @p ctx, @p thl_id_, @p min_, @p max_ or @p noise_ is null (in that order); -2
 *         "Context is not valid" without an opened device.
 */
VEXO_API int vexo_chip_threshold_range(vexo_ctx_t* ctx, const char* thl_id_, float* min_, float* max_,
                                       float* noise_);

/**
 * @brief Reads a threshold as its raw DAC code.
 *
 * @param ctx The context.
 * @param thl_id_ The threshold's name.
 * @param[out] value_ Receives the DAC code.
 * @return 0 on success; -3 when the name is not listed; -5 when @p ctx, @p thl_id_ or
 *         @p value_ is null; -2 "Context is not valid" without an opened device; -1 when a
 *         device request fails.
 */
VEXO_API int vexo_chip_threshold_raw_get(vexo_ctx_t* ctx, const char* thl_id_, int* value_);

/**
 * @brief Sets a threshold's raw DAC code.
 *
 * @param ctx The context.
 * @param thl_id_ The threshold's name.
 * @param value The DAC code, within vexo_chip_threshold_raw_range().
 * @return 0 on success; -3 when the name is not listed, or when @p value is out of range
 *         ("Vthreshold", the value and "is out of range" on the first board family, whose
 *         range is 0 to 2911); -5 when @p ctx or @p thl_id_ is null; -2 "Context is not valid"
 *         without an opened device; -1 when a device request fails.
 */
VEXO_API int vexo_chip_threshold_raw_set(vexo_ctx_t* ctx, const char* thl_id_, int value);

/**
 * @brief The range of a threshold's raw DAC codes.
 *
 * @param ctx The context.
 * @param thl_id_ The threshold's name.
 * @param[out] min_ Receives the lowest code.
 * @param[out] max_ Receives the highest code.
 * @return 0 on success; -3 when the name is not listed; -5 when @p ctx, @p thl_id_, @p min_ or
 *         @p max_ is null (in that order); -2 "Context is not valid" without an opened device.
 */
VEXO_API int vexo_chip_threshold_raw_range(vexo_ctx_t* ctx, const char* thl_id_, int* min_, int* max_);

/** @} */

VEXO_EXTERN_C_END

#endif /* VEXO_THRESHOLD_H */

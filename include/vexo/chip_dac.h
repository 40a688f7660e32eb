/**
 * @file vexo/chip_dac.h
 * @brief The DACs of the chips.
 */
#ifndef VEXO_CHIP_DAC_H
#define VEXO_CHIP_DAC_H

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

/**
 * @defgroup vexo_chip_dac DACs
 * @ingroup vexo_chip
 * @brief Listing the chips' DACs, reading and setting their values as DAC codes.
 *
 * DAC names are matched exactly, case included, and stay valid until the next
 * vexo_chip_refresh() or until the device is closed.
 * @{
 */

/**
 * @brief Number of DACs of the opened detector.
 *
 * @param ctx The context.
 * @param[out] count_ Receives the count.
 * @return 0 on success; -5 when @p ctx or @p count_ is null; -2 "Context is not valid" without
 *         an opened device.
 */
VEXO_API int vexo_chip_dac_count(vexo_ctx_t* ctx, int* count_);

/**
 * @brief Name of the DAC at an index.
 *
 * @param ctx The context.
 * @param index From 0 to vexo_chip_dac_count() - 1.
 * @param[out] dac_ Receives a NUL-terminated name owned by the library, valid until the next
 *             vexo_chip_refresh() or until the device is closed.
 * @return 0 on success; -3 "DAC index is out of range"; -5 when @p ctx or @p dac_ is null; -2
 *         "Context is not valid" without an opened device.
 */
VEXO_API int vexo_chip_dac_name(vexo_ctx_t* ctx, int index, const char** dac_);

/**
 * @brief Reads a DAC's value.
 *
 * @param ctx The context.
 * @param dac_ The DAC's name.
 * @param[out] value_ Receives the DAC code.
 * @return 0 on success; -3 when the name is not listed (DAC "..." is invalid); -5 when @p ctx,
 *         @p dac_ or @p value_ is null (in that order); -2 "Context is not valid" without an
 *         opened device; -1 when a device request fails.
 */
VEXO_API int vexo_chip_dac_value_get(vexo_ctx_t* ctx, const char* dac_, int* value_);

/**
 * @brief Sets a DAC's value.
 *
 * @param ctx The context.
 * @param dac_ The DAC's name.
 * @param value The DAC code, within vexo_chip_dac_limits().
 * @return 0 on success; -3 when the name is not listed (DAC "..." is invalid) or the device
 *         refuses the value as out of range ("DAC value is out of range 0..." and the maximum);
 *         -5 when @p ctx or @p dac_ is null; -2 "Context is not valid" without an opened
 *         device; -1 when a device request fails.
 */
VEXO_API int vexo_chip_dac_value_set(vexo_ctx_t* ctx, const char* dac_, int value);

/**
 * @brief The range of a DAC's codes.
 *
 * @param ctx The context.
 * @param dac_ The DAC's name.
 * @param[out] min_ Receives the lowest code.
 * @param[out] max_ Receives the highest code.
 * @return 0 on success; -3 when the name is not listed; -5 when @p ctx, @p dac_, @p min_ or
 *         @p max_ is null (in that order); -2 "Context is not valid" without an opened device.
 */
VEXO_API int vexo_chip_dac_limits(vexo_ctx_t* ctx, const char* dac_, int* min_, int* max_);

/** @} */

VEXO_EXTERN_C_END

#endif /* VEXO_CHIP_DAC_H */

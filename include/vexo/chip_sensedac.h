/**
 * @file vexo/chip_sensedac.h
 * @brief The DAC routed to the chip's analogue sense output.
 */
#ifndef VEXO_CHIP_SENSEDAC_H
#define VEXO_CHIP_SENSEDAC_H

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

/**
 * @defgroup vexo_chip_sensedac Sense DAC
 * @ingroup vexo_chip
 * @brief Choosing which DAC the chip routes to its analogue sense output, where it can be
 *        measured.
 *
 * Sense-DAC names are matched exactly and stay valid until the next vexo_chip_refresh() or
 * until the device is closed.
 * @{
 */

/**
 * @brief Number of DACs that can be routed to the sense output.
 *
 * @param ctx The context.
 * @param[out] count_ Receives the count.
 * @return 0 on success; -5 when @p ctx or @p count_ is null; -2 "Context is not valid" without
 *         an opened device.
 */
VEXO_API int vexo_chip_sense_dac_count(vexo_ctx_t* ctx, int* count_);

/**
 * @brief Name of the sense DAC at an index.
 *
 * @param ctx The context.
 * @param index From 0 to vexo_chip_sense_dac_count() - 1.
 * @param[out] sense_dac_ Receives a NUL-terminated name owned by the library, valid until the
 *             next vexo_chip_refresh() or until the device is closed.
 * @return 0 on success; -3 when @p index is out of range ("Sense DAC index is out of range",
 *         or "DAC index is out of range" on the second board family); -5 when @p ctx or
 *         @p sense_dac_ is null; -2 "Context is not valid" without an opened device.
 */
VEXO_API int vexo_chip_sense_dac_name(vexo_ctx_t* ctx, int index, const char** sense_dac_);

/**
 * @brief Routes a DAC to the chip's sense output.
 *
 * @param ctx The context.
 * @param sense_dac_ The sense DAC's name.
 * @return 0 on success; -3 when the name is not listed; -5 when @p ctx or @p sense_dac_ is
 *         null; -2 "Context is not valid" without an opened device; -1 when a device request
 *         fails.
 */
VEXO_API int vexo_chip_sense_dac_sel(vexo_ctx_t* ctx, const char* sense_dac_);

/** @} */

VEXO_EXTERN_C_END

#endif /* VEXO_CHIP_SENSEDAC_H */

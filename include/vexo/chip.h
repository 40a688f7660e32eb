/**
 * @file vexo/chip.h
 * @brief The chips of the opened detector and its input polarity.
 */
#ifndef VEXO_CHIP_H
#define VEXO_CHIP_H

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

/**
 * @defgroup vexo_chip Chips
 * @brief The detector's chips: identification, DACs, the sense DAC, thresholds, acquisition
 *        modes and the input polarity.
 *
 * The first board family carries one Timepix3 chip, the second one or four Timepix chips.
 * Chip ids and DAC, sense-DAC and threshold names stay valid until the next
 * vexo_chip_refresh() or until the device is closed; acquisition mode ids as long as the
 * library is loaded. Names are matched exactly, case included. The functions may be called
 * from any thread, except that no other thread may use this family or a name obtained before
 * while vexo_chip_refresh() runs. Without an opened device every function returns -2 "Context
 * is not valid"; a failed device request gives -1.
 * @{
 */

/**
 * @brief The input polarity of the detector's chips; stored as an unsigned 32-bit value.
 */
typedef enum vexo_chip_polarity {
    positive_polarity = 0u, /**< Positive input charge (hole collection). */
    negative_polarity = 1u  /**< Negative input charge (electron collection). */
} vexo_chip_polarity_t;

/**
 * @brief Detects the chips again and rebuilds the chip, DAC, sense-DAC and threshold lists.
 *
 * Every chip id and DAC, sense-DAC and threshold name handed out before becomes invalid.
 *
 * @param ctx The context.
 * @return 0 on success; -5 when @p ctx is null; -2 "Context is not valid" without an opened
 *         device; -2 while an acquisition runs; -1 when a device request fails.
 */
VEXO_API int vexo_chip_refresh(vexo_ctx_t* ctx);

/**
 * @brief Number of chips of the opened detector.
 *
 * @param ctx The context.
 * @param[out] count_ Receives the count.
 * @return 0 on success; -5 when @p ctx or @p count_ is null; -2 "Context is not valid" without
 *         an opened device.
 */
VEXO_API int vexo_chip_count(vexo_ctx_t* ctx, int* count_);

/**
 * @brief Id of the chip at an index.
 *
 * @param ctx The context.
 * @param index From 0 to vexo_chip_count() - 1.
 * @param[out] chip_id_ Receives a NUL-terminated id owned by the library, valid until the next
 *             vexo_chip_refresh() or until the device is closed.
 * @return 0 on success; -3 when @p index is out of range; -5 when @p ctx or @p chip_id_ is
 *         null; -2 "Context is not valid" without an opened device.
 */
VEXO_API int vexo_chip_id(vexo_ctx_t* ctx, int index, const char** chip_id_);

/**
 * @brief Reads the detector's input polarity.
 *
 * The polarity is one setting of the whole detector: @p chip is accepted and not used.
 *
 * @param ctx The context.
 * @param chip Not used; any value behaves as 0.
 * @param[out] polarity_ Receives the polarity, written as the 32-bit value the device model
 *             reports.
 * @return 0 on success; -5 when @p ctx or @p polarity_ is null; -2 "Context is not valid"
 *         without an opened device; -1 when a device request fails.
 */
VEXO_API int vexo_chip_get_polarity(vexo_ctx_t* ctx, int chip, vexo_chip_polarity_t* polarity_);

/**
 * @brief Sets the detector's input polarity.
 *
 * The polarity is one setting of the whole detector: @p chip is accepted and not used.
 *
 * @param ctx The context.
 * @param chip Not used; any value behaves as 0.
 * @param polarity The polarity, passed on unchanged.
 * @return 0 on success; -2 "Polarity on KOLP cannot be changed" on the second board family;
 *         -5 when @p ctx is null; -2 "Context is not valid" without an opened device; -1 when
 *         a device request fails.
 */
VEXO_API int vexo_chip_set_polarity(vexo_ctx_t* ctx, int chip, vexo_chip_polarity_t polarity);

/** @} */

VEXO_EXTERN_C_END

#endif /* VEXO_CHIP_H */

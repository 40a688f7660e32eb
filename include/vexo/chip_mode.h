/**
 * @file vexo/chip_mode.h
 * @brief The acquisition modes of the chips.
 */
#ifndef VEXO_CHIP_MODE_H
#define VEXO_CHIP_MODE_H

#include <stdint.h>

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

/**
 * @defgroup vexo_chip_mode Acquisition modes
 * @ingroup vexo_chip
 * @brief Listing and selecting the mode in which the next acquisitions run.
 *
 * The first board family lists the ten Timepix3 modes: "0:tpx3-seq-toa-tot",
 * "0:tpx3-seq-toa-tot-vec", "0:tpx3-seq-itot-event", "0:tpx3-seq-itot-event-vec",
 * "0:tpx3-dd-toa-tot", "0:tpx3-dd-toa-tot-vec", "0:tpx3-sorted-dd-toa-tot",
 * "0:tpx3-binned-packets", "0:tpx3-binned-count-sums" and "0:tpx3-binned-itot-sums". The
 * three binned modes are selected with vexo_chip_mode_select_ex() and their ::scan_params,
 * the others with vexo_chip_mode_select(). The second family lists the one Timepix mode
 * "0:tpx-medipix". What each mode delivers is in @ref vexo_acquisition. A mode cannot be
 * selected while an acquisition runs (-2).
 * @{
 */

/**
 * @brief The line scan of the three binned Timepix3 modes, given to
 *        vexo_chip_mode_select_ex().
 *
 * Each line of the scan is one shutter, cut into @c width_ bins of equal duration from the
 * shutter's start; the acquisition's data handling stops after @c height_ lines.
 */
typedef struct scan_params {
    uint32_t width_;      /**< Bins per scan line. */
    uint32_t height_;     /**< Scan lines. */
    uint64_t dwell_time_; /**< Duration of one bin, in nanoseconds. */
} scan_params;

/**
 * @brief Number of acquisition modes of the opened detector.
 *
 * @param ctx The context.
 * @param[out] count_ Receives the count.
 * @return 0 on success; -5 when @p ctx or @p count_ is null; -2 "Context is not valid" without
 *         an opened device.
 */
VEXO_API int vexo_chip_mode_count(vexo_ctx_t* ctx, int* count_);

/**
 * @brief Id of the acquisition mode at an index.
 *
 * @param ctx The context.
 * @param index From 0 to vexo_chip_mode_count() - 1.
 * @param[out] mode_ Receives a NUL-terminated id owned by the library, valid as long as the
 *             library is loaded.
 * @return 0 on success; -3 when @p index is out of range; -5 when @p ctx or @p mode_ is null;
 *         -2 "Context is not valid" without an opened device.
 */
VEXO_API int vexo_chip_mode_id(vexo_ctx_t* ctx, int index, const char** mode_);

/**
 * @brief Selects the acquisition mode of the following acquisitions; every mode but the
 *        binned ones.
 *
 * @param ctx The context.
 * @param mode_ The mode's id.
 * @return 0 on success; -1 "Acquisition mode not supported" (first board family) or
 *         "Acquisition mode '...' is not supported" (second family) for a mode this call
 *         cannot select; -2 while an acquisition runs; -5 when @p ctx or @p mode_ is null; -2
 *         "Context is not valid" without an opened device; -1 when a device request fails.
 */
VEXO_API int vexo_chip_mode_select(vexo_ctx_t* ctx, const char* mode_);

/**
 * @brief Selects a binned Timepix3 mode with its scan.
 *
 * @param ctx The context.
 * @param mode_ One of "0:tpx3-binned-packets", "0:tpx3-binned-count-sums" and
 *        "0:tpx3-binned-itot-sums".
 * @param params_ Points to the caller's ::scan_params; read only during the call.
 * @return 0 on success; -1 "Acquisition mode not supported" for any other mode; -2 "The device
 *         doesn't support extended acquisition modes" on the second board family; -2 while an
 *         acquisition runs; -5 when @p ctx, @p mode_ or @p params_ is null (in that order,
 *         before anything is sent); -2 "Context is not valid" without an opened device; -1
 *         when a device request fails.
 */
VEXO_API int vexo_chip_mode_select_ex(vexo_ctx_t* ctx, const char* mode_, void* params_);

/** @} */

VEXO_EXTERN_C_END

#endif /* VEXO_CHIP_MODE_H */

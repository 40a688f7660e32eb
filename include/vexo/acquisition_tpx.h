/**
 * @file vexo/acquisition_tpx.h
 * @brief Timepix frames of one delivery.
 */
#ifndef VEXO_ACQUISITION_TPX_H
#define VEXO_ACQUISITION_TPX_H

#include "vexo/acquisition.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

/**
 * @defgroup vexo_acq_tpx Timepix frames
 * @ingroup vexo_acquisition
 * @brief The counting frames of the mode "0:tpx-medipix" of the second board family, read
 *        inside the data callback.
 *
 * A frame is 65536 `uint16_t` counters (256 x 256 pixels, 131072 bytes), and the frames of a
 * delivery follow each other. A delivery of any other mode returns -2 "Cannot query
 * interface" from these getters and leaves their outputs unchanged.
 * @{
 */

/**
 * @brief Number of whole frames in the delivery.
 *
 * A trailing partial frame is not counted; it stays visible through vexo_acq_raw_get_data().
 *
 * @param acq The delivery.
 * @param[out] frame_count_ Receives the number of whole frames.
 * @return 0 on success; -5 when @p acq or @p frame_count_ is null; -2 "Cannot query
 *         interface" when the mode has no frames.
 */
VEXO_API int vexo_acq_tpx_get_frame_count(vexo_acq_t* acq, unsigned long long* frame_count_);

/**
 * @brief Hands out the delivery's frames.
 *
 * @param acq The delivery.
 * @param[out] frame_ptr_ The address of the caller's `const uint16_t*`, which receives the
 *             address of the first counter of the first frame; valid until the callback
 *             returns.
 * @return 0 on success; -5 when @p acq or @p frame_ptr_ is null; -2 "Cannot query interface"
 *         when the mode has no frames.
 */
VEXO_API int vexo_acq_tpx_get_frames(vexo_acq_t* acq, void* frame_ptr_);

/** @} */

VEXO_EXTERN_C_END

#endif /* VEXO_ACQUISITION_TPX_H */

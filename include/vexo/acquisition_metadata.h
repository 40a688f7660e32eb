/**
 * @file vexo/acquisition_metadata.h
 * @brief Metadata of one delivery: shutter time, bin descriptors and TDC lists.
 */
#ifndef VEXO_ACQUISITION_METADATA_H
#define VEXO_ACQUISITION_METADATA_H

#include <stdint.h>

#include "vexo/acquisition.h"
#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

/**
 * @defgroup vexo_acq_meta Delivery metadata
 * @ingroup vexo_acquisition
 * @brief The shutter time and TDC lists of the data-driven Timepix3 modes and the bin
 *        descriptors of "0:tpx3-binned-packets", read inside the data callback.
 *
 * Times count sixteenths of the 25 ns clock tick (1.5625 ns), like the records' extended
 * ToA. A getter whose view the delivery does not carry returns -2 "Cannot query interface"
 * and leaves its output unchanged.
 * @{
 */

/**
 * @brief Where one bin's records lie among the records of a "0:tpx3-binned-packets"
 *        delivery; little-endian, 8 bytes.
 */
typedef struct binning_metadata_struct {
    uint32_t offset;       /**< Index of the bin's first record (::binned_dd_toa_tot_struct). */
    uint32_t packet_count; /**< Number of the bin's records: one per pixel hit in the bin. */
} binning_metadata_struct;

/**
 * @brief Time at which the delivery's shutter opened.
 *
 * Carried by "0:tpx3-dd-toa-tot", "0:tpx3-dd-toa-tot-vec" and "0:tpx3-sorted-dd-toa-tot".
 *
 * @param acq The delivery.
 * @param[out] ticks_ Receives the time, in 1.5625 ns units.
 * @return 0 on success; -5 when @p acq or @p ticks_ is null; -2 "Cannot query interface" when
 *         the mode carries no shutter time.
 */
VEXO_API int vexo_acq_meta_get_shutter_rising_time_ticks(vexo_acq_t* acq, unsigned long long* ticks_);

/**
 * @brief Hands out the bin descriptors of a "0:tpx3-binned-packets" delivery, one per bin, in
 *        the order of the bins' hit counts and ToT sums.
 *
 * @param acq The delivery.
 * @param[out] bin_descr_ptr_ The address of the caller's `const binning_metadata_struct*`,
 *             which receives the address of the first descriptor; valid until the callback
 *             returns.
 * @return 0 on success; -5 when @p acq or @p bin_descr_ptr_ is null; -2 "Cannot query
 *         interface" in any other mode.
 */
VEXO_API int vexo_acq_meta_get_bin_descriptors(vexo_acq_t* acq, void* bin_descr_ptr_);

/**
 * @brief Number of bin descriptors of a "0:tpx3-binned-packets" delivery.
 *
 * @param acq The delivery.
 * @param[out] bin_descr_count_ Receives the count.
 * @return 0 on success; -5 when @p acq or @p bin_descr_count_ is null; -2 "Cannot query
 *         interface" in any other mode.
 */
VEXO_API int vexo_acq_meta_get_bin_descriptor_count(vexo_acq_t* acq,
                                                    unsigned long long* bin_descr_count_);

/**
 * @brief Number of TDC lists that a delivery of the data-driven modes carries: always 3, one
 *        per TDC input of the device.
 *
 * @param ctx The context; it needs an opened device.
 * @param[out] tdc_info_ Receives 3.
 * @return 0 on success; -5 when @p ctx or @p tdc_info_ is null; -2 "Context is not valid"
 *         without an opened device.
 */
VEXO_API int vexo_acq_meta_get_tdc_info(vexo_ctx_t* ctx, int* tdc_info_);

/**
 * @brief Hands out the times of one TDC list of the delivery: the times the device stamped
 *        for that TDC input.
 *
 * Carried by "0:tpx3-dd-toa-tot", "0:tpx3-dd-toa-tot-vec" and "0:tpx3-sorted-dd-toa-tot".
 *
 * @param acq The delivery.
 * @param tdc The list: 0, 1 or 2.
 * @param[out] tdc_toas_ Receives the address of the first of
 *             vexo_acq_meta_get_tdc_toas_count() times, in 1.5625 ns units; valid until the
 *             callback returns.
 * @return 0 on success; -5 when @p acq or @p tdc_toas_ is null; -3 when @p tdc is outside 0
 *         to 2; -2 "Cannot query interface" when the mode carries no TDC lists.
 */
VEXO_API int vexo_acq_meta_get_tdc_toas(vexo_acq_t* acq, int tdc, const uint64_t** tdc_toas_);

/**
 * @brief Number of times in one TDC list of the delivery.
 *
 * @param acq The delivery.
 * @param tdc The list: 0, 1 or 2.
 * @param[out] tdc_toas_count_ Receives the count.
 * @return 0 on success; -5 when @p acq or @p tdc_toas_count_ is null; -3 when @p tdc is
 *         outside 0 to 2; -2 "Cannot query interface" when the mode carries no TDC lists.
 */
VEXO_API int vexo_acq_meta_get_tdc_toas_count(vexo_acq_t* acq, int tdc, uint64_t* tdc_toas_count_);

/** @} */

VEXO_EXTERN_C_END

#endif /* VEXO_ACQUISITION_METADATA_H */

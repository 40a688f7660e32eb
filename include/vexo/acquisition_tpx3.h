/**
 * @file vexo/acquisition_tpx3.h
 * @brief Timepix3 data of one delivery: records, column vectors and binned sums.
 */
#ifndef VEXO_ACQUISITION_TPX3_H
#define VEXO_ACQUISITION_TPX3_H

#include <stdint.h>

#include "vexo/acquisition.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

/**
 * @defgroup vexo_acq_tpx3 Timepix3 data
 * @ingroup vexo_acquisition
 * @brief Records, column vectors and binned sums of the Timepix3 modes, read inside the data
 *        callback.
 *
 * Times of arrival count in two ways. In the data-driven modes ("0:tpx3-dd-*" and
 * "0:tpx3-sorted-dd-toa-tot") the packet's 16-bit coarse ToA is extended to a 64-bit running
 * time across the buffers of a shutter, and the ToA counts sixteenths of the 25 ns clock tick
 * (1.5625 ns), as do the shutter time and the TDC times of the delivery. In the sequential
 * modes ("0:tpx3-seq-*") it is the packet's 20-bit ToA field as read, not extended. ToT is
 * the packet's 10-bit field in clock ticks. A pixel address is the packet's 16-bit address
 * field (double column, super pixel and pixel).
 *
 * Every getter runs only on the callback's thread, during the callback; the addresses it hands
 * out point into the delivery's buffers and are valid only until the callback returns. A
 * getter whose view the delivery does not carry returns -2 "Cannot query interface" and
 * leaves its output unchanged (see the mode table of @ref vexo_acquisition).
 * @{
 */

/**
 * @brief One pixel hit of a ToA/ToT mode; little-endian, 16 bytes, no padding.
 */
typedef struct toa_tot_struct {
    uint32_t address; /**< The pixel address (the packet's 16-bit address field). */
    uint32_t tot;     /**< Time over threshold, in clock ticks (10 bits). */
    uint64_t toa;     /**< Time of arrival: extended, in 1.5625 ns units, in the data-driven
                           modes; the raw 20-bit field in the sequential mode. */
} toa_tot_struct;

/**
 * @brief One pixel of the "0:tpx3-seq-itot-event" mode; little-endian, 16 bytes, no padding.
 */
typedef struct itot_event_struct {
    uint32_t address; /**< The pixel address (the packet's 16-bit address field). */
    uint32_t itot;    /**< Integrated time over threshold (14 bits). */
    uint64_t event;   /**< Event count (10 bits). */
} itot_event_struct;

/**
 * @brief One pixel of one bin of the "0:tpx3-binned-packets" mode; little-endian, 12 bytes,
 *        no padding. The records of a delivery lie bin after bin; the bin descriptors
 *        (::binning_metadata_struct) say where each bin's records start and how many there
 *        are.
 */
typedef struct binned_dd_toa_tot_struct {
    uint32_t address; /**< The pixel address (the packet's 16-bit address field). */
    uint32_t count;   /**< The pixel's hits in the bin; wraps as a 32-bit unsigned number. */
    uint32_t itot;    /**< The sum of the pixel's ToT in the bin; wraps as a 32-bit unsigned
                           number. */
} binned_dd_toa_tot_struct;

/**
 * @brief Number of records of the delivery.
 *
 * Carried by the record modes ("0:tpx3-dd-toa-tot", "0:tpx3-sorted-dd-toa-tot",
 * "0:tpx3-seq-toa-tot", "0:tpx3-seq-itot-event") and by "0:tpx3-binned-packets".
 *
 * @param acq The delivery.
 * @param[out] packet_count_ Receives the count.
 * @return 0 on success; -5 when @p acq or @p packet_count_ is null; -2 "Cannot query
 *         interface" when the mode has no records.
 */
VEXO_API int vexo_acq_tpx3_get_packet_count(vexo_acq_t* acq, unsigned long long* packet_count_);

/**
 * @brief Hands out the delivery's records: ::toa_tot_struct in the ToA/ToT modes,
 *        ::itot_event_struct in "0:tpx3-seq-itot-event", ::binned_dd_toa_tot_struct in
 *        "0:tpx3-binned-packets".
 *
 * @param acq The delivery.
 * @param[out] packet_ptr_ The address of the caller's pointer to the record type (for
 *             example a `const toa_tot_struct*`), which receives the address of the first of
 *             vexo_acq_tpx3_get_packet_count() records; valid until the callback returns.
 * @return 0 on success; -5 when @p acq or @p packet_ptr_ is null; -2 "Cannot query interface"
 *         when the mode has no records.
 */
VEXO_API int vexo_acq_tpx3_get_packets(vexo_acq_t* acq, void* packet_ptr_);

/**
 * @brief Length of the delivery's column vectors, all of equal length.
 *
 * Carried by the vector modes ("0:tpx3-dd-toa-tot-vec", "0:tpx3-seq-toa-tot-vec",
 * "0:tpx3-seq-itot-event-vec").
 *
 * @param acq The delivery.
 * @param[out] vector_length_ Receives the number of elements of each column.
 * @return 0 on success; -5 when @p acq or @p vector_length_ is null; -2 "Cannot query
 *         interface" when the mode has no vectors.
 */
VEXO_API int vexo_acq_tpx3_get_vec_length(vexo_acq_t* acq, unsigned long long* vector_length_);

/**
 * @brief Hands out the column of pixel addresses, `uint32_t` elements.
 *
 * @param acq The delivery.
 * @param[out] pixel_address_vec_ptr_ The address of the caller's `const uint32_t*`, which
 *             receives the column's address; valid until the callback returns.
 * @return 0 on success; -5 when @p acq or @p pixel_address_vec_ptr_ is null; -2 "Cannot query
 *         interface" when the mode has no vectors.
 */
VEXO_API int vexo_acq_tpx3_get_pixel_address_vec(vexo_acq_t* acq, void* pixel_address_vec_ptr_);

/**
 * @brief Hands out the column of times of arrival: `uint64_t` extended times in
 *        "0:tpx3-dd-toa-tot-vec", `uint32_t` raw 20-bit fields in "0:tpx3-seq-toa-tot-vec".
 *
 * @param acq The delivery.
 * @param[out] toa_vec_ptr_ The address of the caller's pointer of the mode's element type,
 *             which receives the column's address, or null in "0:tpx3-seq-itot-event-vec",
 *             which has no such column; valid until the callback returns.
 * @return 0 on success; -5 when @p acq or @p toa_vec_ptr_ is null; -2 "Cannot query
 *         interface" when the mode has no vectors.
 */
VEXO_API int vexo_acq_tpx3_get_toa_vec(vexo_acq_t* acq, void* toa_vec_ptr_);

/**
 * @brief Hands out the column of times over threshold, `uint16_t` elements.
 *
 * @param acq The delivery.
 * @param[out] tot_vec_ptr_ The address of the caller's `const uint16_t*`, which receives the
 *             column's address, or null in "0:tpx3-seq-itot-event-vec", which has no such
 *             column; valid until the callback returns.
 * @return 0 on success; -5 when @p acq or @p tot_vec_ptr_ is null; -2 "Cannot query
 *         interface" when the mode has no vectors.
 */
VEXO_API int vexo_acq_tpx3_get_tot_vec(vexo_acq_t* acq, void* tot_vec_ptr_);

/**
 * @brief Hands out the column of integrated times over threshold, `uint16_t` elements.
 *
 * @param acq The delivery.
 * @param[out] itot_vec_ptr_ The address of the caller's `const uint16_t*`, which receives the
 *             column's address, or null in the ToA/ToT vector modes, which have no such
 *             column; valid until the callback returns.
 * @return 0 on success; -5 when @p acq or @p itot_vec_ptr_ is null; -2 "Cannot query
 *         interface" when the mode has no vectors.
 */
VEXO_API int vexo_acq_tpx3_get_itot_vec(vexo_acq_t* acq, void* itot_vec_ptr_);

/**
 * @brief Hands out the column of event counts, `uint16_t` elements.
 *
 * @param acq The delivery.
 * @param[out] event_vec_ptr_ The address of the caller's `const uint16_t*`, which receives
 *             the column's address, or null in the ToA/ToT vector modes, which have no such
 *             column; valid until the callback returns.
 * @return 0 on success; -5 when @p acq or @p event_vec_ptr_ is null; -2 "Cannot query
 *         interface" when the mode has no vectors.
 */
VEXO_API int vexo_acq_tpx3_get_event_vec(vexo_acq_t* acq, void* event_vec_ptr_);

/**
 * @brief Number of bins whose hit counts the delivery carries.
 *
 * Carried by "0:tpx3-binned-count-sums" and "0:tpx3-binned-packets". A scan is a number of
 * lines, each one shutter, cut into bins of equal duration from the shutter's start (see
 * ::scan_params); a delivery carries the bins that one batch of data closed, in order.
 *
 * @param acq The delivery.
 * @param[out] hitcounters_count_ Receives the number of bins.
 * @return 0 on success; -5 when @p acq or @p hitcounters_count_ is null; -2 "Cannot query
 *         interface" when the mode has no hit counts.
 */
VEXO_API int vexo_acq_tpx3_get_binned_hitcounters_count(vexo_acq_t* acq,
                                                        unsigned long long* hitcounters_count_);

/**
 * @brief Hands out the hits per bin, one `uint64_t` per bin.
 *
 * @param acq The delivery.
 * @param[out] hitcounters_ptr_ Receives the address of the first of
 *             vexo_acq_tpx3_get_binned_hitcounters_count() counts. The memory belongs to the
 *             delivery and must not be written; valid until the callback returns.
 * @return 0 on success; -5 when @p acq or @p hitcounters_ptr_ is null; -2 "Cannot query
 *         interface" when the mode has no hit counts.
 */
VEXO_API int vexo_acq_tpx3_get_binned_hitcounters(vexo_acq_t* acq, uint64_t** hitcounters_ptr_);

/**
 * @brief Number of bins whose ToT sums the delivery carries.
 *
 * Carried by "0:tpx3-binned-itot-sums" and "0:tpx3-binned-packets".
 *
 * @param acq The delivery.
 * @param[out] itots_count_ Receives the number of bins.
 * @return 0 on success; -5 when @p acq or @p itots_count_ is null; -2 "Cannot query
 *         interface" when the mode has no ToT sums.
 */
VEXO_API int vexo_acq_tpx3_get_binned_itots_count(vexo_acq_t* acq, unsigned long long* itots_count_);

/**
 * @brief Hands out the sum of the ToT of all hits per bin, one `uint64_t` per bin.
 *
 * @param acq The delivery.
 * @param[out] itots_ptr_ Receives the address of the first of
 *             vexo_acq_tpx3_get_binned_itots_count() sums. The memory belongs to the delivery
 *             and must not be written; valid until the callback returns.
 * @return 0 on success; -5 when @p acq or @p itots_ptr_ is null; -2 "Cannot query interface"
 *         when the mode has no ToT sums.
 */
VEXO_API int vexo_acq_tpx3_get_binned_itots(vexo_acq_t* acq, uint64_t** itots_ptr_);

/** @} */

VEXO_EXTERN_C_END

#endif /* VEXO_ACQUISITION_TPX3_H */

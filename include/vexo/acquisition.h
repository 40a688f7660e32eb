/**
 * @file vexo/acquisition.h
 * @brief Acquisition control on the context, the data callback, and the raw buffer of a
 *        delivery.
 */
#ifndef VEXO_ACQUISITION_H
#define VEXO_ACQUISITION_H

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

/**
 * @defgroup vexo_acquisition Acquisition
 * @brief Running an acquisition and reading its data inside the data callback.
 *
 * An acquisition runs like this: select the acquisition mode (vexo_chip_mode_select(), or
 * vexo_chip_mode_select_ex() for the binned modes), register a data callback for the
 * acquisition channel (vexo_acq_set_data_callback()), set the trigger mode and the shutter
 * (vexo_trigger_mode_select(), vexo_trigger_set_shutter_duration()), then call
 * vexo_acq_begin(). The library receives the data on threads of its own and calls the data
 * callback once per delivery with a ::vexo_acq_t handle; inside the callback the getters of
 * this group read the delivery. vexo_acq_end() waits until the acquisition is over;
 * vexo_acq_abort() cuts it short. Both board families have one acquisition channel, "1".
 *
 * Only one acquisition runs on a device at a time: a begin while an acquisition has begun and
 * not ended is refused with -2, and so are mode selection, vexo_chip_refresh() and
 * pixel-matrix writes. What an aborted or failed acquisition left in the device never reaches
 * the next acquisition.
 *
 * What a delivery carries depends on the mode; a getter of a view the delivery does not carry
 * returns -2 "Cannot query interface":
 * | mode | views |
 * |------|-------|
 * | "0:tpx3-dd-toa-tot" | records (::toa_tot_struct, extended ToA), shutter time, TDC lists, raw buffer |
 * | "0:tpx3-sorted-dd-toa-tot" | records (::toa_tot_struct, extended ToA) in time order across deliveries, shutter time, TDC lists |
 * | "0:tpx3-dd-toa-tot-vec" | vectors: address, ToT, extended ToA; shutter time, TDC lists, raw buffer |
 * | "0:tpx3-seq-toa-tot" | records (::toa_tot_struct, raw ToA), raw buffer |
 * | "0:tpx3-seq-toa-tot-vec" | vectors: address, ToT, raw ToA; raw buffer |
 * | "0:tpx3-seq-itot-event" | records (::itot_event_struct), raw buffer |
 * | "0:tpx3-seq-itot-event-vec" | vectors: address, iToT, event count; raw buffer |
 * | "0:tpx3-binned-count-sums" | hit counts per bin |
 * | "0:tpx3-binned-itot-sums" | ToT sums per bin |
 * | "0:tpx3-binned-packets" | bin descriptors, records (::binned_dd_toa_tot_struct), hit counts and ToT sums per bin |
 * | "0:tpx-medipix" | Timepix frames, raw buffer |
 *
 * Everything a getter hands out points into the delivery's buffers and is valid only until
 * the data callback returns: copy what must outlive it. The acquisition handle is seen by the
 * callback's thread only.
 * @{
 */

/**
 * @brief The handle of one data delivery; opaque, valid only during the data callback's call
 *        that received it.
 */
typedef struct VexoAcquisition vexo_acq_t;

/**
 * @brief The caller's data callback, called once per data delivery.
 *
 * It runs on a library thread: the acquisition's consumer thread, or in the sorted and
 * binned modes the mode's own delivery thread; one delivery at a time, in the order the data
 * were received. The pixel-configuration read-back registered on the channel "CONF" runs on
 * the thread of the configuration call that wrote the matrix instead. Inside, the getters of
 * the acquisition headers read the delivery, and vexo_acq_abort() and the registration
 * functions may be called; vexo_acq_begin(), vexo_acq_end() and vexo_dev_close() on the same
 * context are refused with -2. It should return promptly: the data received meanwhile wait
 * for it.
 *
 * @param acq The delivery; valid, with everything read through it, only until the callback
 *            returns.
 * @param user_data The pointer given to vexo_acq_set_data_callback(), passed on untouched.
 */
typedef void (*vexo_acq_data_func)(vexo_acq_t* acq, void* user_data);

/**
 * @brief Number of acquisition channels of the opened detector (1 on both board families).
 *
 * @param ctx The context.
 * @param[out] count_ Receives the count.
 * @return 0 on success; -5 when @p ctx or @p count_ is null; -2 "Context is not valid"
 *         without an opened device, or "Cannot query interface" when the device type offers
 *         no acquisition.
 */
VEXO_API int vexo_acq_ch_count(vexo_ctx_t* ctx, int* count_);

/**
 * @brief Id of the acquisition channel at an index.
 *
 * @param ctx The context.
 * @param index From 0 to vexo_acq_ch_count() - 1.
 * @param[out] acq_ch_ Receives a NUL-terminated id owned by the library, valid until the
 *             device is closed.
 * @return 0 on success; -3 when @p index is out of range; -5 when @p ctx or @p acq_ch_ is
 *         null; -2 "Context is not valid" without an opened device, or "Cannot query
 *         interface".
 */
VEXO_API int vexo_acq_ch_id(vexo_ctx_t* ctx, int index, const char** acq_ch_);

/**
 * @brief Registers, replaces or removes the data callback of an acquisition channel.
 *
 * Needs no opened device: the registrations belong to the context, are used by every device
 * opened later and survive closing. Any text is accepted as a channel and matched exactly
 * (case and spaces count); it is copied. An acquisition takes its channel's callback when it
 * begins, so a change while it runs applies from the next acquisition on. Besides the
 * acquisition channel, the channel "CONF" receives the read-back of a pixel-configuration
 * write. May be called from any thread, also from inside a callback.
 *
 * @param ctx The context.
 * @param acq_ch_ The channel id, NUL-terminated.
 * @param func The data callback; null removes the channel's registration.
 * @param user_data Passed to @p func untouched; may be null. It must stay valid while the
 *        callback is registered and until an acquisition that took it has ended.
 * @return 0 on success; -5 when @p ctx or @p acq_ch_ is null; -3 when @p func is null and the
 *         channel has no registration ("Acquisition data callback not found for channel" and
 *         the id in double quotes).
 */
VEXO_API int vexo_acq_set_data_callback(vexo_ctx_t* ctx, const char* acq_ch_, vexo_acq_data_func func,
                                        void* user_data);

/**
 * @brief Begins an acquisition on a channel in the selected mode.
 *
 * Takes the channel's data callback, builds the mode's data handling, starts the threads that
 * receive and deliver the data, and starts the exposure on the device. When a step fails,
 * the threads already started are collected before the call returns: nothing is left running
 * and no exposure starts that nobody receives.
 *
 * @param ctx The context.
 * @param acq_ch_ The channel id (see vexo_acq_ch_id()).
 * @return 0 when the acquisition runs; -5 when @p ctx or @p acq_ch_ is null; -2 "Context is
 *         not valid" without an opened device; -2 while an acquisition has begun and not
 *         ended, or when called from a data or monitor callback of this context; -3 when the
 *         device has no such channel, or when no data callback is registered for it (the text
 *         of vexo_acq_set_data_callback()); -1 when the mode's data handling cannot be built
 *         (for example invalid scan parameters) or a device request fails.
 */
VEXO_API int vexo_acq_begin(vexo_ctx_t* ctx, const char* acq_ch_);

/**
 * @brief Ends the acquisition: waits until its data have been received and delivered, and
 *        collects its threads.
 *
 * The acquisition ends when the device's exposure is over or after vexo_acq_abort(). The
 * call always collects the threads and releases the data handling before it returns, also
 * when it reports a failure; once it returns, no data callback of this acquisition runs and
 * a new one may begin.
 *
 * @param ctx The context.
 * @param acq_ch_ The channel id.
 * @return 0 when every delivery succeeded; -5 when @p ctx or @p acq_ch_ is null; -2 "Context
 *         is not valid" without an opened device; -2 when called from a data or monitor
 *         callback of this context; -3 when the device has no such channel; -1 "Acquisition
 *         not started" when no acquisition has begun; -1 when data were lost or the data
 *         handling failed: the text names the number of failures and the first one's message.
 */
VEXO_API int vexo_acq_end(vexo_ctx_t* ctx, const char* acq_ch_);

/**
 * @brief Cuts the running acquisition short: stops the exposure on the device and cancels
 *        the outstanding transfers.
 *
 * The data already received are still delivered. Call vexo_acq_end() afterwards to collect
 * the acquisition. May be called from any thread at any time, also from a data callback and
 * while vexo_acq_end() waits on another thread.
 *
 * @param ctx The context.
 * @param acq_ch_ The channel id.
 * @return 0 on success; -5 when @p ctx or @p acq_ch_ is null; -2 "Context is not valid"
 *         without an opened device; -3 when the device has no such channel; -1 when a device
 *         request fails.
 */
VEXO_API int vexo_acq_abort(vexo_ctx_t* ctx, const char* acq_ch_);

/**
 * @brief Reads the acquisition handle's last-error text: the message of the last getter on
 *        @p acq that failed, or "" when that call succeeded.
 *
 * Each delivery's handle starts with an empty text. Reading does not change it.
 *
 * @param acq The delivery.
 * @param[out] message_ Receives a NUL-terminated text owned by the library, valid until the
 *             next call on @p acq or until the callback returns.
 * @return 0 on success; -5 when @p acq or @p message_ is null.
 */
VEXO_API int vexo_acq_get_last_error(vexo_acq_t* acq, const char** message_);

/**
 * @brief Hands out the delivery's buffer as received from the device.
 *
 * For a Timepix3 mode the buffer holds 6-byte little-endian packets back to back; for
 * "0:tpx-medipix" it holds the frames' bytes (see vexo_acq_tpx_get_frames()).
 *
 * @param acq The delivery.
 * @param[out] raw_data_ptr_ The address of the caller's `const void*`, which receives the
 *             buffer's address; valid until the callback returns.
 * @param[out] byte_count_ Receives the buffer's size in bytes.
 * @return 0 on success; -5 when @p acq, @p raw_data_ptr_ or @p byte_count_ is null (checked in
 *         that order); -1 "Getting raw content in the current acquisition mode is not
 *         supported" in the sorted and binned modes, whose deliveries are not received
 *         buffers.
 */
VEXO_API int vexo_acq_raw_get_data(vexo_acq_t* acq, void* raw_data_ptr_,
                                   unsigned long long* byte_count_);

/** @} */

VEXO_EXTERN_C_END

#endif /* VEXO_ACQUISITION_H */

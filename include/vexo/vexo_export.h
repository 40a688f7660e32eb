/**
 * @file vexo/vexo_export.h
 * @brief Export and linkage macros shared by every public header, and the conventions that
 *        every function of the C interface follows.
 */
#ifndef VEXO_VEXO_EXPORT_H
#define VEXO_VEXO_EXPORT_H

/**
 * @defgroup vexo_conventions Conventions of the C interface
 * @brief Handles, return codes, last-error texts, lifetimes, threads and concurrency: what
 *        holds for every function unless its own description says otherwise.
 *
 * @section vexo_handles Handles
 * The interface has four opaque handle types; a caller never sees their contents.
 * - ::vexo_ctx_t, the context: one per detector connection, from vexo_ctx_new() to
 *   vexo_ctx_delete(). Most functions take it.
 * - ::vexo_enum_t, one listed detector: valid only inside the enumeration function that
 *   receives it (vexo_dev_enumerate()).
 * - ::vexo_acq_t, one data delivery: valid only inside the data callback that receives it
 *   (vexo_acq_set_data_callback()).
 * - ::vexo_mon_t, one monitor event: valid only inside the monitor callback that receives it
 *   (vexo_mon_event_set_onvaluechanged(), vexo_mon_event_set_onavailabilitychanged()).
 *
 * Each handle keeps its own last-error text (see @ref vexo_last_error).
 *
 * @section vexo_codes Return codes
 * Every function that returns an int returns one of these codes:
 * | code | meaning |
 * |------|---------|
 * | 0 | Success. |
 * | -1 | Any other failure: a USB transfer failed, the device refused a request or answered with fewer bytes than asked, a firmware download failed, a configuration document could not be read, an acquisition's end found lost buffers or a failed handler, or the device model refused the call in its current state. |
 * | -2 | Not possible here or now: no device is open on the context ("Context is not valid"); the opened device type does not offer the family, or a data delivery does not carry the asked view ("Cannot query interface"); the state refuses the call ("Device is already opened", "Device not yet opened", a begin while an acquisition runs); a monitor value read as the other type ("bad any_cast"); a call from one of the context's own callbacks that would wait for the thread it runs on. |
 * | -3 | Unknown or out of range: an index outside 0 to count - 1, an id or name the device does not list, a locator the library does not accept, a registration to remove that does not exist, a number that is NaN, infinite or outside what the device can take. |
 * | -4 | Never returned. |
 * | -5 | A null handle, or a null pointer argument. |
 * | 100 to 103 | vexo_axi_read() and vexo_axi_write() only: 100 plus the AXI bus response. |
 *
 * vexo_version() and vexo_log_set_func() return nothing; vexo_ctx_new() returns the new
 * context or null.
 *
 * @section vexo_call_order Order of the checks
 * A function checks, in this order, and stops at the first that fails:
 * 1. the handle: null gives -5 at once, with no text stored anywhere;
 * 2. for a function that needs the opened device: a context without one gives -2 "Context
 *    is not valid", even when a pointer argument is also null;
 * 3. the pointer arguments, in the order of the parameter list: a null one gives -5 and the
 *    text names it, for example <tt>Argument "count_" is null pointer</tt>. A null callback
 *    function or user-data pointer is a failure only where the function says so (a null
 *    callback usually removes a registration);
 * 4. the family: a device type that does not offer it gives -2 "Cannot query interface";
 * 5. the operation itself.
 *
 * Text arguments are read up to their terminating NUL, during the call only; what the
 * library keeps (a locator, a callback's channel or monitor id) it copies. Outputs are
 * written only after the operation succeeded: after a failure every output keeps its
 * previous contents, unless the function says otherwise. A yes/no output is written as int
 * 1 or 0.
 *
 * @section vexo_last_error Last-error texts
 * Each handle keeps, for every thread that calls on it, the text of that thread's last call
 * on it. A call that returns 0 empties it; a
 * call that fails sets it to the failure's message (a failure without a message empties it).
 * vexo_ctx_get_last_error(), vexo_enum_get_last_error(), vexo_acq_get_last_error() and
 * vexo_mon_get_last_error() read it without changing it, so reading twice gives the same
 * text. A null handle (-5) stores nothing, since there is no handle to hold the text. The
 * AXI results 100 to 103 leave the text empty: the transfer itself succeeded.
 * vexo_ctx_new(), vexo_ctx_delete(), vexo_version() and vexo_log_set_func() do not touch it.
 *
 * The text that a getter hands out is a copy for the calling thread: it stays valid at
 * least until that thread's next call on the same handle, or until the handle ends (the
 * enumeration, acquisition and monitor handles end when their callback returns). A call that
 * another thread makes on the same handle never replaces it, so a failure's text can be read
 * on the failing thread at any time before that thread's next call on the handle. What a
 * thread leaves on a handle is freed when the thread ends or the handle goes.
 *
 * Every failure is also logged at error severity, as the function's name, " - " and the
 * message (see vexo_log_set_func()).
 *
 * @section vexo_lifetimes Texts and buffers handed out
 * The caller never frees what the library hands out, and the library never keeps a pointer
 * to the caller's buffers beyond the call that received them.
 * - Ids and texts of the opened device (boards, bias supplies, cooling channels, trigger
 *   modes, external-sync options, monitors and their data types, memories and their part
 *   numbers, build revisions, acquisition channels, device properties) stay valid until the
 *   device is closed (vexo_dev_close(), vexo_ctx_delete()).
 * - Chip ids and DAC, sense-DAC and threshold names stay valid until the next
 *   vexo_chip_refresh() or until the device is closed. Acquisition mode ids stay valid as
 *   long as the library is loaded.
 * - Texts read through an enumeration handle end with the enumeration function's call.
 * - Addresses read through an acquisition handle point into the delivery's buffers, which
 *   the library reuses or frees when the data callback returns: copy what must outlive it.
 * - Texts read through a monitor handle stay valid at least until the callback returns.
 * - A log line is valid only during the call of the log function.
 *
 * @section vexo_threads Threads and callbacks
 * The library calls the caller's functions on these threads:
 * | function | thread |
 * |----------|--------|
 * | enumeration function (::vexo_enum_func) | the caller's, inside vexo_dev_enumerate(), one device after the other |
 * | log function (::vexo_log_func) | the context's own "Logger" thread, one line at a time |
 * | data callback (::vexo_acq_data_func) | the acquisition's consumer thread; in the sorted and binned modes the mode's own delivery thread. One delivery at a time, in the order the data were received. A pixel-configuration read-back on the channel "CONF" runs on the thread of the configuration call that wrote the matrix. |
 * | monitor callbacks (::vexo_mon_valuechanged_func, ::vexo_mon_availabilitychanged_func) | the thread that reports the event: the "SDK monitor" thread of the second board family |
 * | configuration result function (::vexo_conf_matrix_func) | the caller's, inside vexo_load_configuration_matrix() |
 *
 * Inside a data or monitor callback of a context, vexo_acq_begin(), vexo_acq_end() and
 * vexo_dev_close() on that context are refused with -2, since each would wait for the thread
 * it runs on; vexo_acq_abort() stays allowed. The registration functions may be called from
 * any callback: no lock is held while a callback runs. Do not delete a context from inside
 * one of its callbacks. A callback should return promptly: the data that arrive meanwhile
 * wait for it, and log lines are dropped once 512 wait for the log function.
 *
 * After vexo_acq_end() returns, no data callback of that acquisition runs; after
 * vexo_ctx_delete() returns, none of the context's functions is called again.
 *
 * @section vexo_concurrency Concurrency on one context
 * The context does not serialise calls.
 * - vexo_dev_open(), vexo_dev_close() and vexo_ctx_delete() replace or destroy what every
 *   other call uses: no other call on the same context may run while one of them runs.
 * - Every other function may be called from several threads at once; the requests to the
 *   device are serialised inside the library.
 * - vexo_chip_refresh() rebuilds the chip, DAC, sense-DAC and threshold lists: no other
 *   thread may call a chip function on the context, or use a name obtained before, while it
 *   runs.
 * - vexo_acq_abort() may be called from any thread at any time, also while vexo_acq_end()
 *   waits.
 *
 * Contexts are independent of each other, with one exception: the library's log lines are
 * process-wide, so every context's log function receives every line of the process.
 */

#if defined(VEXO_SDK_BUILDING)
#define VEXO_API __attribute__((visibility("default")))
#else
/**
 * @brief Marks a function of the C interface. Empty for the library's users; while the
 *        library itself is built, it makes the function visible outside the shared library.
 */
#define VEXO_API
#endif

#ifdef __cplusplus
#define VEXO_EXTERN_C_BEGIN extern "C" {
#define VEXO_EXTERN_C_END }
#else
/** @brief Opens C linkage for the declarations that follow when included from C++. */
#define VEXO_EXTERN_C_BEGIN
/** @brief Closes the C linkage that ::VEXO_EXTERN_C_BEGIN opened. */
#define VEXO_EXTERN_C_END
#endif

#endif /* VEXO_VEXO_EXPORT_H */

/**
 * @file vexo/device_context.h
 * @brief The context handle, its last-error text, and opening and closing a detector.
 */
#ifndef VEXO_DEVICE_CONTEXT_H
#define VEXO_DEVICE_CONTEXT_H

#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

/**
 * @defgroup vexo_context Context and connection
 * @brief Creating and deleting a context, reading its last-error text, and opening and
 *        closing the detector it serves.
 *
 * A context serves one detector connection at a time. It starts without a device; every
 * function that needs the device fails with -2 "Context is not valid" until vexo_dev_open()
 * has attached one. The callback registrations and the log function belong to the context,
 * not to the device: they may be made before opening and survive closing.
 *
 * No other call on the same context may run while vexo_dev_open(), vexo_dev_close() or
 * vexo_ctx_delete() runs (see @ref vexo_concurrency).
 * @{
 */

/**
 * @brief The context handle; opaque. Made by vexo_ctx_new(), freed by vexo_ctx_delete().
 */
typedef struct VexoContext vexo_ctx_t;

/**
 * @brief Creates a context without a device and starts its "Logger" thread.
 *
 * No USB resource is taken. From the first call on, the library writes its log lines to
 * standard error only through a context's logger (see vexo_log_set_func()); this switch is
 * process-wide and happens also when the context cannot be made.
 *
 * @return The new context, owned by the caller until vexo_ctx_delete(); null when memory is
 *         exhausted or the "Logger" thread cannot be started.
 */
VEXO_API vexo_ctx_t* vexo_ctx_new(void);

/**
 * @brief Deletes a context: closes its device, drops its registrations and stops its logger.
 *
 * In this order: the attached device is closed (its acquisition and monitor threads stop);
 * the callback registrations are dropped; the log lines still queued are delivered and the
 * "Logger" thread ends. Once it returns, none of the context's callbacks or its log
 * function is called again. No other call on the same context may run meanwhile, and it
 * must not be called from one of the context's callbacks.
 *
 * @param ctx The context; invalid once the call returns 0.
 * @return 0 when the context was deleted; -5 when @p ctx is null.
 */
VEXO_API int vexo_ctx_delete(vexo_ctx_t* ctx);

/**
 * @brief Reads the context's last-error text: the message of the calling thread's last call
 *        on @p ctx when it failed, or "" when that call succeeded (or the thread made none).
 *
 * Each thread reads the result of its own calls: another thread's call on the same context
 * never replaces it.
 *
 * Reading does not change the text (see @ref vexo_last_error).
 *
 * @param ctx The context.
 * @param[out] message_ Receives a NUL-terminated text owned by the context, valid at least
 *             until the calling thread's next call on @p ctx or until the context is deleted.
 * @return 0 on success; -5 when @p ctx or @p message_ is null.
 */
VEXO_API int vexo_ctx_get_last_error(vexo_ctx_t* ctx, const char** message_);

/**
 * @brief Opens the detector that a locator names and attaches it to the context.
 *
 * The locator is "usb:sn:" followed by the serial number, or "usb:ix:" followed by the
 * position (from 0) in the list that vexo_dev_enumerate() reports. The call logs the banner
 * "Kestralon SDK v0.2.1" at info severity, connects to the device, and, when the device still
 * runs its USB boot loader, downloads the application firmware (from the device type's image
 * file in the working directory when there is one, otherwise from the image built into the
 * library) and waits for the device to come back. It then identifies the device type, and
 * builds and initialises the device's model.
 *
 * When the connection was made but a later step failed, the connection stays attached:
 * vexo_dev_open() is refused until vexo_dev_close() releases it.
 *
 * @param ctx The context.
 * @param device_locator_ NUL-terminated locator; copied.
 * @return 0 when the device is open; -5 when @p ctx or @p device_locator_ is null (checked
 *         first); -2 "Device is already opened" when a connection is attached, also after a
 *         failed open; -3 when the locator begins neither with "usb:sn:" nor with "usb:ix:"
 *         (the text is "Invalid device locator" and the locator in double quotes); -1 when no
 *         device matches ("Failed to open device with sn ...", "Failed to open device with
 *         index ...", "Invalid locator index", "Invalid locator sn"), when the firmware
 *         download, a USB transfer or a device request fails, or when the device type has no
 *         model in this library ("Factory method not known for device").
 */
VEXO_API int vexo_dev_open(vexo_ctx_t* ctx, const char* device_locator_);

/**
 * @brief Closes the device and releases the connection.
 *
 * A running acquisition is stopped: its threads are collected and no callback of it runs
 * once the call returns. The callback registrations and the log function stay.
 *
 * A connection left by a failed vexo_dev_open() is released even when its own close fails,
 * as long as it reports no open device; the failure is then logged as a warning and the
 * call returns 0.
 *
 * @param ctx The context.
 * @return 0 when the connection is released; -5 when @p ctx is null; -2 "Device not yet
 *         opened" when no connection is attached; -2 when called from a data or monitor
 *         callback of this context; -1 when closing an open device fails, in which case the
 *         connection stays attached and a later call tries again.
 */
VEXO_API int vexo_dev_close(vexo_ctx_t* ctx);

/**
 * @brief Tells whether the context's connection reports an open device.
 *
 * @param ctx The context.
 * @param[out] opened_ Receives 1 when the attached connection reports an open device, 0
 *             when it does not or when no connection is attached.
 * @return 0 on success; -5 when @p ctx or @p opened_ is null.
 */
VEXO_API int vexo_dev_is_opened(vexo_ctx_t* ctx, int* opened_);

/** @} */

VEXO_EXTERN_C_END

#endif /* VEXO_DEVICE_CONTEXT_H */

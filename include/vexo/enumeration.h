/**
 * @file vexo/enumeration.h
 * @brief Listing the attached detectors before one is opened.
 */
#ifndef VEXO_ENUMERATION_H
#define VEXO_ENUMERATION_H

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

/**
 * @defgroup vexo_enumeration Enumeration
 * @brief Listing the attached detectors and reading each one's identity.
 *
 * vexo_dev_enumerate() calls the caller's function once per attached detector with a
 * short-lived ::vexo_enum_t handle; inside that call the `vexo_enum_*` getters read the
 * detector's identity. The handle and every text read through it end when the function
 * returns. Each getter reads from the device when it is called, so it may fail with -1 when
 * the device does not answer; the failure is logged and left on the handle's last-error
 * text.
 * @{
 */

/**
 * @brief The handle of one listed detector; opaque, valid only during the enumeration
 *        function's call that received it.
 */
typedef struct VexoEnumeration vexo_enum_t;

/**
 * @brief The caller's enumeration function, called once per listed detector.
 *
 * It runs on the thread that called vexo_dev_enumerate(), inside that call, one detector
 * after the other. It may call the `vexo_enum_*` getters on @p e; it must not call
 * vexo_dev_open(), vexo_dev_close() or vexo_ctx_delete() on the enumerating context.
 *
 * @param e The listed detector; valid, with every text read through it, only until the
 *          function returns.
 * @param user_data The pointer given to vexo_dev_enumerate(), passed on untouched.
 */
typedef void (*vexo_enum_func)(vexo_enum_t* e, void* user_data);

/**
 * @brief Lists the attached detectors: calls @p func once per detector, then writes their
 *        number.
 *
 * The detectors listed are the USB devices with the detector's vendor and product ids that
 * can be opened and whose control endpoint can be used, in the USB library's order; that
 * order is the one that an "usb:ix:" locator of vexo_dev_open() counts in.
 * The listing uses a USB library context of its own for the duration of the call, so it
 * neither needs nor changes the context's device.
 *
 * @param ctx The context; it must have no device attached.
 * @param func The enumeration function; may be null, then the detectors are only counted.
 * @param user_data Passed to @p func untouched; may be null.
 * @param[out] devicecount_ Receives the number of detectors listed, when the listing
 *             completes.
 * @return 0 on success; -5 when @p ctx or @p devicecount_ is null; -2 "Cannot enumerate when
 *         device is opened" when a connection is attached to the context (also one left by a
 *         failed vexo_dev_open()): @p func is not called; -1 when the USB library fails while
 *         listing: the detectors passed to @p func before the failure stay passed, and the
 *         count is not written.
 */
VEXO_API int vexo_dev_enumerate(vexo_ctx_t* ctx, vexo_enum_func func, void* user_data,
                                int* devicecount_);

/**
 * @brief Reads the listed detector's connection string, "usb:sn:" followed by its serial
 *        number, the locator that opens it with vexo_dev_open().
 *
 * @param e The listed detector.
 * @param[out] connection_string_ Receives a NUL-terminated text owned by the library, valid
 *             until the enumeration function returns.
 * @return 0 on success; -5 when @p e or @p connection_string_ is null; -1 when the serial
 *         number cannot be read from the device.
 */
VEXO_API int vexo_enum_get_connection_string(vexo_enum_t* e, const char** connection_string_);

/**
 * @brief Reads the listed detector's manufacturer, its USB manufacturer string.
 *
 * @param e The listed detector.
 * @param[out] manufacturer_ Receives a NUL-terminated text owned by the library, valid until
 *             the enumeration function returns.
 * @return 0 on success; -5 when @p e or @p manufacturer_ is null; -1 when the string cannot
 *         be read from the device.
 */
VEXO_API int vexo_enum_get_manufacturer(vexo_enum_t* e, const char** manufacturer_);

/**
 * @brief Reads the listed detector's product: its USB product string, " rev. " and its
 *        board revision.
 *
 * @param e The listed detector.
 * @param[out] product_ Receives a NUL-terminated text owned by the library, valid until the
 *             enumeration function returns.
 * @return 0 on success; -5 when @p e or @p product_ is null; -1 when the string or the
 *         revision cannot be read from the device.
 */
VEXO_API int vexo_enum_get_product(vexo_enum_t* e, const char** product_);

/**
 * @brief Reads the listed detector's serial number, its USB serial-number string.
 *
 * @param e The listed detector.
 * @param[out] serial_ Receives a NUL-terminated text owned by the library, valid until the
 *             enumeration function returns.
 * @return 0 on success; -5 when @p e or @p serial_ is null; -1 when the string cannot be read
 *         from the device.
 */
VEXO_API int vexo_enum_get_serial_number(vexo_enum_t* e, const char** serial_);

/**
 * @brief Reads where the listed detector sits on the USB: "usb", the bus number, "-", the
 *        port path with "." between ports, ", device number " and the device address, for
 *        example "usb 2-1.4, device number 7".
 *
 * @param e The listed detector.
 * @param[out] instance_path_ Receives a NUL-terminated text owned by the library, valid until
 *             the enumeration function returns.
 * @return 0 on success; -5 when @p e or @p instance_path_ is null; -2 "Cannot query
 *         interface" when the listed device carries no USB facts; -1 when the USB library
 *         cannot report the port path.
 */
VEXO_API int vexo_enum_usb_get_instance_path(vexo_enum_t* e, const char** instance_path_);

/**
 * @brief Reads the listed detector's USB vendor and product ids.
 *
 * Both are read before either is written, so a failure leaves both outputs unchanged.
 *
 * @param e The listed detector.
 * @param[out] vid_ Receives the vendor id.
 * @param[out] pid_ Receives the product id.
 * @return 0 on success; -5 when @p e, @p vid_ or @p pid_ is null (checked in that order);
 *         -2 "Cannot query interface" when the listed device carries no USB facts; -1 when the
 *         device descriptor cannot be read.
 */
VEXO_API int vexo_enum_usb_get_vid_pid(vexo_enum_t* e, unsigned short* vid_, unsigned short* pid_);

/**
 * @brief Tells whether the listed detector is connected at USB high speed (480 Mbit/s).
 *
 * @param e The listed detector.
 * @param[out] is_highspeed_ Receives 1 for high speed, else 0.
 * @return 0 on success; -5 when @p e or @p is_highspeed_ is null; -2 "Cannot query interface"
 *         when the listed device carries no USB facts; -1 when the speed cannot be read.
 */
VEXO_API int vexo_enum_usb_is_high_speed(vexo_enum_t* e, int* is_highspeed_);

/**
 * @brief Tells whether the listed detector is connected at USB SuperSpeed (5 Gbit/s or
 *        faster), which an opened detector running its application firmware needs.
 *
 * @param e The listed detector.
 * @param[out] is_superspeed_ Receives 1 for SuperSpeed, else 0.
 * @return 0 on success; -5 when @p e or @p is_superspeed_ is null; -2 "Cannot query
 *         interface" when the listed device carries no USB facts; -1 when the speed cannot be
 *         read.
 */
VEXO_API int vexo_enum_usb_is_super_speed(vexo_enum_t* e, int* is_superspeed_);

/**
 * @brief Reads the enumeration handle's last-error text: the message of the last call on
 *        @p e that failed, or "" when that call succeeded.
 *
 * Each listed detector's handle starts with an empty text. Reading does not change it (see
 * @ref vexo_last_error).
 *
 * @param e The listed detector.
 * @param[out] message_ Receives a NUL-terminated text owned by the library, valid until the
 *             next call on @p e or until the enumeration function returns.
 * @return 0 on success; -5 when @p e or @p message_ is null.
 */
VEXO_API int vexo_enum_get_last_error(vexo_enum_t* e, const char** message_);

/** @} */

VEXO_EXTERN_C_END

#endif /* VEXO_ENUMERATION_H */

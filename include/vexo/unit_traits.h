/**
 * @file vexo/unit_traits.h
 * @brief Identity of the opened detector: the same facts that enumeration reports.
 */
#ifndef VEXO_UNIT_TRAITS_H
#define VEXO_UNIT_TRAITS_H

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

/**
 * @defgroup vexo_unit_traits Device properties
 * @brief Connection string, manufacturer, product, serial number and USB facts of the
 *        opened detector.
 *
 * The texts are read from the device on first use and kept by the connection: each stays
 * valid, and the same, until the device is closed. Any thread may call these functions.
 * Without an opened device every one of them returns -2 "Context is not valid".
 * @{
 */

/**
 * @brief Reads the opened detector's connection string, "usb:sn:" followed by its serial
 *        number; it opens the same detector again with vexo_dev_open().
 *
 * @param ctx The context.
 * @param[out] connection_string_ Receives a NUL-terminated text owned by the library, valid
 *             until the device is closed.
 * @return 0 on success; -5 when @p ctx or @p connection_string_ is null; -2 "Context is not
 *         valid" without an opened device; -1 when the serial number cannot be read.
 */
VEXO_API int vexo_dev_prop_get_connection_string(vexo_ctx_t* ctx, const char** connection_string_);

/**
 * @brief Reads the opened detector's manufacturer, its USB manufacturer string.
 *
 * @param ctx The context.
 * @param[out] manufacturer_ Receives a NUL-terminated text owned by the library, valid until
 *             the device is closed.
 * @return 0 on success; -5 when @p ctx or @p manufacturer_ is null; -2 "Context is not valid"
 *         without an opened device; -1 when the string cannot be read.
 */
VEXO_API int vexo_dev_prop_get_manufacturer(vexo_ctx_t* ctx, const char** manufacturer_);

/**
 * @brief Reads the opened detector's product: its USB product string, " rev. " and its
 *        board revision.
 *
 * @param ctx The context.
 * @param[out] product_ Receives a NUL-terminated text owned by the library, valid until the
 *             device is closed.
 * @return 0 on success; -5 when @p ctx or @p product_ is null; -2 "Context is not valid"
 *         without an opened device; -1 when the string or the revision cannot be read.
 */
VEXO_API int vexo_dev_prop_get_product(vexo_ctx_t* ctx, const char** product_);

/**
 * @brief Reads the opened detector's serial number, its USB serial-number string.
 *
 * @param ctx The context.
 * @param[out] serial_ Receives a NUL-terminated text owned by the library, valid until the
 *             device is closed.
 * @return 0 on success; -5 when @p ctx or @p serial_ is null; -2 "Context is not valid"
 *         without an opened device; -1 when the string cannot be read.
 */
VEXO_API int vexo_dev_prop_get_serial_number(vexo_ctx_t* ctx, const char** serial_);

/**
 * @brief Reads where the opened detector sits on the USB, in the form of
 *        vexo_enum_usb_get_instance_path().
 *
 * @param ctx The context.
 * @param[out] instance_path_ Receives a NUL-terminated text owned by the library, valid until
 *             the device is closed.
 * @return 0 on success; -5 when @p ctx or @p instance_path_ is null; -2 "Context is not
 *         valid" without an opened device; -1 when the USB library cannot report the port
 *         path.
 */
VEXO_API int vexo_dev_prop_usb_get_instance_path(vexo_ctx_t* ctx, const char** instance_path_);

/**
 * @brief Reads the opened detector's USB vendor and product ids.
 *
 * Both are read before either is written, so a failure leaves both outputs unchanged.
 *
 * @param ctx The context.
 * @param[out] vid_ Receives the vendor id.
 * @param[out] pid_ Receives the product id.
 * @return 0 on success; -5 when @p ctx, @p vid_ or @p pid_ is null (checked in that order);
 *         -2 "Context is not valid" without an opened device; -1 when the device descriptor
 *         cannot be read.
 */
VEXO_API int vexo_dev_prop_usb_get_vid_pid(vexo_ctx_t* ctx, unsigned short* vid_, unsigned short* pid_);

/**
 * @brief Tells whether the opened detector is connected at USB high speed (480 Mbit/s).
 *
 * @param ctx The context.
 * @param[out] is_highspeed_ Receives 1 for high speed, else 0.
 * @return 0 on success; -5 when @p ctx or @p is_highspeed_ is null; -2 "Context is not valid"
 *         without an opened device; -1 when the speed cannot be read.
 */
VEXO_API int vexo_dev_prop_usb_is_high_speed(vexo_ctx_t* ctx, int* is_highspeed_);

/**
 * @brief Tells whether the opened detector is connected at USB SuperSpeed (5 Gbit/s or
 *        faster).
 *
 * @param ctx The context.
 * @param[out] is_superspeed_ Receives 1 for SuperSpeed, else 0.
 * @return 0 on success; -5 when @p ctx or @p is_superspeed_ is null; -2 "Context is not
 *         valid" without an opened device; -1 when the speed cannot be read.
 */
VEXO_API int vexo_dev_prop_usb_is_super_speed(vexo_ctx_t* ctx, int* is_superspeed_);

/** @} */

VEXO_EXTERN_C_END

#endif /* VEXO_UNIT_TRAITS_H */

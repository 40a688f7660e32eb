/* Identity of the opened device; texts stay valid until the device is closed. */
#ifndef VEXO_UNIT_TRAITS_H
#define VEXO_UNIT_TRAITS_H

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

VEXO_API int vexo_dev_prop_get_connection_string(vexo_ctx_t* ctx, const char** connection_string_);
VEXO_API int vexo_dev_prop_get_manufacturer(vexo_ctx_t* ctx, const char** manufacturer_);
VEXO_API int vexo_dev_prop_get_product(vexo_ctx_t* ctx, const char** product_);
VEXO_API int vexo_dev_prop_get_serial_number(vexo_ctx_t* ctx, const char** serial_);
VEXO_API int vexo_dev_prop_usb_get_instance_path(vexo_ctx_t* ctx, const char** instance_path_);
VEXO_API int vexo_dev_prop_usb_get_vid_pid(vexo_ctx_t* ctx, unsigned short* vid_, unsigned short* pid_);
VEXO_API int vexo_dev_prop_usb_is_high_speed(vexo_ctx_t* ctx, int* is_highspeed_);
VEXO_API int vexo_dev_prop_usb_is_super_speed(vexo_ctx_t* ctx, int* is_superspeed_);

VEXO_EXTERN_C_END

#endif /* VEXO_UNIT_TRAITS_H */

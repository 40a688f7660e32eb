/* Listing the attached detectors before one is opened. */
#ifndef VEXO_ENUMERATION_H
#define VEXO_ENUMERATION_H

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

typedef struct VexoEnumeration vexo_enum_t;

/* Called once per listed device; `e` and every text read through it are valid only during
 * the call. */
typedef void (*vexo_enum_func)(vexo_enum_t* e, void* user_data);

/* Calls `func` once per attached detector, then writes their number to *devicecount_.
 * Refused (-2) while the context has a device attached. */
VEXO_API int vexo_dev_enumerate(vexo_ctx_t* ctx, vexo_enum_func func, void* user_data,
                                int* devicecount_);

VEXO_API int vexo_enum_get_connection_string(vexo_enum_t* e, const char** connection_string_);
VEXO_API int vexo_enum_get_manufacturer(vexo_enum_t* e, const char** manufacturer_);
VEXO_API int vexo_enum_get_product(vexo_enum_t* e, const char** product_);
VEXO_API int vexo_enum_get_serial_number(vexo_enum_t* e, const char** serial_);
VEXO_API int vexo_enum_usb_get_instance_path(vexo_enum_t* e, const char** instance_path_);
VEXO_API int vexo_enum_usb_get_vid_pid(vexo_enum_t* e, unsigned short* vid_, unsigned short* pid_);
VEXO_API int vexo_enum_usb_is_high_speed(vexo_enum_t* e, int* is_highspeed_);
VEXO_API int vexo_enum_usb_is_super_speed(vexo_enum_t* e, int* is_superspeed_);
VEXO_API int vexo_enum_get_last_error(vexo_enum_t* e, const char** message_);

VEXO_EXTERN_C_END

#endif /* VEXO_ENUMERATION_H */

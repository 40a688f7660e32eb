# vexo/unit_traits.h
from vexosdk.capi.device_context cimport vexo_ctx_t

cdef extern from "vexo/unit_traits.h" nogil:
    int vexo_dev_prop_get_connection_string(vexo_ctx_t* ctx, const char** connection_string_)
    int vexo_dev_prop_get_manufacturer(vexo_ctx_t* ctx, const char** manufacturer_)
    int vexo_dev_prop_get_product(vexo_ctx_t* ctx, const char** product_)
    int vexo_dev_prop_get_serial_number(vexo_ctx_t* ctx, const char** serial_)
    int vexo_dev_prop_usb_get_instance_path(vexo_ctx_t* ctx, const char** instance_path_)
    int vexo_dev_prop_usb_get_vid_pid(vexo_ctx_t* ctx, unsigned short* vid_, unsigned short* pid_)
    int vexo_dev_prop_usb_is_high_speed(vexo_ctx_t* ctx, int* is_highspeed_)
    int vexo_dev_prop_usb_is_super_speed(vexo_ctx_t* ctx, int* is_superspeed_)

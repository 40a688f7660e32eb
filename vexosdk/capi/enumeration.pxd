# vexo/enumeration.h
from vexosdk.capi.device_context cimport vexo_ctx_t

cdef extern from "vexo/enumeration.h" nogil:
    ctypedef struct vexo_enum_t "vexo_enum_t":
        pass
    ctypedef void (*vexo_enum_func)(vexo_enum_t* e, void* user_data)
    int vexo_dev_enumerate(vexo_ctx_t* ctx, vexo_enum_func func, void* user_data, int* devicecount_)
    int vexo_enum_get_connection_string(vexo_enum_t* e, const char** connection_string_)
    int vexo_enum_get_manufacturer(vexo_enum_t* e, const char** manufacturer_)
    int vexo_enum_get_product(vexo_enum_t* e, const char** product_)
    int vexo_enum_get_serial_number(vexo_enum_t* e, const char** serial_)
    int vexo_enum_usb_get_instance_path(vexo_enum_t* e, const char** instance_path_)
    int vexo_enum_usb_get_vid_pid(vexo_enum_t* e, unsigned short* vid_, unsigned short* pid_)
    int vexo_enum_usb_is_high_speed(vexo_enum_t* e, int* is_highspeed_)
    int vexo_enum_usb_is_super_speed(vexo_enum_t* e, int* is_superspeed_)
    int vexo_enum_get_last_error(vexo_enum_t* e, const char** message_)

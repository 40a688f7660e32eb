# vexo/configuration.h
from libc.stdint cimport uint8_t
from vexosdk.capi.device_context cimport vexo_ctx_t

cdef extern from "vexo/configuration.h" nogil:
    ctypedef struct pixel_mask_size:
        size_t width
        size_t height
    ctypedef struct pixel_mask:
        uint8_t* data
        size_t data_len
    int vexo_load_configuration(vexo_ctx_t* ctx, const char* conf_type_, const char* content_)
    int vexo_get_pixel_mask_size(vexo_ctx_t* ctx, pixel_mask_size* mask_size_)
    int vexo_get_pixel_mask(vexo_ctx_t* ctx, pixel_mask* pixel_mask_, size_t* length_)
    int vexo_set_pixel_mask(vexo_ctx_t* ctx, const pixel_mask* pixel_mask_)

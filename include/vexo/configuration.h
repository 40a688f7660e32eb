/* Detector configuration, per-pixel configuration matrix and pixel mask. */
#ifndef VEXO_CONFIGURATION_H
#define VEXO_CONFIGURATION_H

#include <stddef.h>
#include <stdint.h>

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

typedef struct pixel_mask_size {
    size_t width;
    size_t height;
} pixel_mask_size;

/* A caller-owned buffer, one byte per pixel (0 unmasked, non-zero masked). */
typedef struct pixel_mask {
    uint8_t* data;
    size_t data_len;
} pixel_mask;

/* Receives the read-back values once, on the calling thread; `values` is valid only during
 * the call. */
typedef void (*vexo_conf_matrix_func)(const int* values, unsigned long long count, void* user_data);

/* `conf_type_`: "xml"/"XML" (first board family), "yml"/"yaml"/"YAML" (second). */
VEXO_API int vexo_load_configuration(vexo_ctx_t* ctx, const char* conf_type_, const char* content_);
VEXO_API int vexo_load_configuration_matrix(vexo_ctx_t* ctx, const char* conf_matrix_,
                                            unsigned long long size, vexo_conf_matrix_func func,
                                            void* user_data);
VEXO_API int vexo_get_pixel_mask_size(vexo_ctx_t* ctx, pixel_mask_size* mask_size_);
/* Fails without writing when pixel_mask_->data_len is smaller than the mask. */
VEXO_API int vexo_get_pixel_mask(vexo_ctx_t* ctx, pixel_mask* pixel_mask_, size_t* length_);
VEXO_API int vexo_set_pixel_mask(vexo_ctx_t* ctx, const pixel_mask* pixel_mask_);

VEXO_EXTERN_C_END

#endif /* VEXO_CONFIGURATION_H */

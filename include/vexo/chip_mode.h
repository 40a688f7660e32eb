/* Acquisition modes of the chips. */
#ifndef VEXO_CHIP_MODE_H
#define VEXO_CHIP_MODE_H

#include <stdint.h>

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

/* Binning of the three binned Timepix3 modes, given to vexo_chip_mode_select_ex. */
typedef struct scan_params {
    uint32_t width_;       /* bins per scan line */
    uint32_t height_;      /* scan lines */
    uint64_t dwell_time_;  /* dwell time of one bin */
} scan_params;

VEXO_API int vexo_chip_mode_count(vexo_ctx_t* ctx, int* count_);
VEXO_API int vexo_chip_mode_id(vexo_ctx_t* ctx, int index, const char** mode_);
VEXO_API int vexo_chip_mode_select(vexo_ctx_t* ctx, const char* mode_);
/* `params_` points to a scan_params for the binned modes; it is read only during the call. */
VEXO_API int vexo_chip_mode_select_ex(vexo_ctx_t* ctx, const char* mode_, void* params_);

VEXO_EXTERN_C_END

#endif /* VEXO_CHIP_MODE_H */

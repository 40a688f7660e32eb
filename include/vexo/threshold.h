/* Energy thresholds, calibrated or as raw DAC codes. */
#ifndef VEXO_THRESHOLD_H
#define VEXO_THRESHOLD_H

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

VEXO_API int vexo_chip_threshold_count(vexo_ctx_t* ctx, int* count_);
VEXO_API int vexo_chip_threshold_id(vexo_ctx_t* ctx, int index, const char** thl_id_);
VEXO_API int vexo_chip_threshold_is_calibrated(vexo_ctx_t* ctx, const char* thl_id_, int* calibrated_);
VEXO_API int vexo_chip_threshold_get(vexo_ctx_t* ctx, const char* thl_id_, float* electron_volts_);
VEXO_API int vexo_chip_threshold_set(vexo_ctx_t* ctx, const char* thl_id_, float value);
VEXO_API int vexo_chip_threshold_range(vexo_ctx_t* ctx, const char* thl_id_, float* min_, float* max_,
                                       float* noise_);
VEXO_API int vexo_chip_threshold_raw_get(vexo_ctx_t* ctx, const char* thl_id_, int* value_);
VEXO_API int vexo_chip_threshold_raw_set(vexo_ctx_t* ctx, const char* thl_id_, int value);
VEXO_API int vexo_chip_threshold_raw_range(vexo_ctx_t* ctx, const char* thl_id_, int* min_, int* max_);

VEXO_EXTERN_C_END

#endif /* VEXO_THRESHOLD_H */

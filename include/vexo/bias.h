/* Sensor bias supplies; voltages in volts. */
#ifndef VEXO_BIAS_H
#define VEXO_BIAS_H

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

VEXO_API int vexo_bias_supply_count(vexo_ctx_t* ctx, int* count_);
VEXO_API int vexo_bias_supply_id(vexo_ctx_t* ctx, int index, const char** bias_id_);
/* The measured voltage, which may differ from the one last set. */
VEXO_API int vexo_bias_get(vexo_ctx_t* ctx, const char* bias_id_, float* volts_);
VEXO_API int vexo_bias_set(vexo_ctx_t* ctx, const char* bias_id_, float volts);
VEXO_API int vexo_bias_range(vexo_ctx_t* ctx, const char* bias_id_, float* min_, float* max_);

VEXO_EXTERN_C_END

#endif /* VEXO_BIAS_H */

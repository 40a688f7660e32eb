/* Cooling channels. */
#ifndef VEXO_COOLING_H
#define VEXO_COOLING_H

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

VEXO_API int vexo_cooling_count(vexo_ctx_t* ctx, int* count_);
VEXO_API int vexo_cooling_id(vexo_ctx_t* ctx, int index, const char** cooling_id_);
VEXO_API int vexo_cooling_value_unit(vexo_ctx_t* ctx, const char* cooling_id_, const char** unit_);
VEXO_API int vexo_cooling_get_actual(vexo_ctx_t* ctx, const char* cooling_id_, float* value_);
VEXO_API int vexo_cooling_get_desired(vexo_ctx_t* ctx, const char* cooling_id_, float* value_);
VEXO_API int vexo_cooling_set_desired(vexo_ctx_t* ctx, const char* cooling_id_, float value);
VEXO_API int vexo_cooling_limits(vexo_ctx_t* ctx, const char* cooling_id_, float* min_, float* max_);

VEXO_EXTERN_C_END

#endif /* VEXO_COOLING_H */

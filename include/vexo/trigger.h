/* Trigger modes, shutter duration and the software trigger. */
#ifndef VEXO_TRIGGER_H
#define VEXO_TRIGGER_H

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

VEXO_API int vexo_trigger_mode_count(vexo_ctx_t* ctx, int* count_);
VEXO_API int vexo_trigger_mode_id(vexo_ctx_t* ctx, int index, const char** trigger_mode_);
VEXO_API int vexo_trigger_mode_select(vexo_ctx_t* ctx, const char* trigger_mode_);
/* Shutter open time in seconds. */
VEXO_API int vexo_trigger_set_shutter_duration(vexo_ctx_t* ctx, float seconds);
/* Opens the shutter once in the running acquisition. */
VEXO_API int vexo_trigger(vexo_ctx_t* ctx);

VEXO_EXTERN_C_END

#endif /* VEXO_TRIGGER_H */

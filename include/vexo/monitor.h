/* Monitored values of the opened device (voltages, currents, temperatures, states). */
#ifndef VEXO_MONITOR_H
#define VEXO_MONITOR_H

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

VEXO_API int vexo_mon_count(vexo_ctx_t* ctx, int* count_);
VEXO_API int vexo_mon_id(vexo_ctx_t* ctx, int index, const char** mon_id_);
/* Writes "float" or "int"; read the value with the matching fetch function. */
VEXO_API int vexo_mon_datatype(vexo_ctx_t* ctx, const char* mon_id_, const char** mon_datatype_);
VEXO_API int vexo_mon_fetch_value_float(vexo_ctx_t* ctx, const char* mon_id_, float* value_);
VEXO_API int vexo_mon_fetch_value_int(vexo_ctx_t* ctx, const char* mon_id_, int* value_);

VEXO_EXTERN_C_END

#endif /* VEXO_MONITOR_H */

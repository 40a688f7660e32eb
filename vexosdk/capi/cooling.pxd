# vexo/cooling.h
from vexosdk.capi.device_context cimport vexo_ctx_t

cdef extern from "vexo/cooling.h" nogil:
    int vexo_cooling_count(vexo_ctx_t* ctx, int* count_)
    int vexo_cooling_id(vexo_ctx_t* ctx, int index, const char** cooling_id_)
    int vexo_cooling_value_unit(vexo_ctx_t* ctx, const char* cooling_id_, const char** unit_)
    int vexo_cooling_get_actual(vexo_ctx_t* ctx, const char* cooling_id_, float* value_)
    int vexo_cooling_get_desired(vexo_ctx_t* ctx, const char* cooling_id_, float* value_)
    int vexo_cooling_set_desired(vexo_ctx_t* ctx, const char* cooling_id_, float value)
    int vexo_cooling_limits(vexo_ctx_t* ctx, const char* cooling_id_, float* min_, float* max_)

# vexo/bias.h
from vexosdk.capi.device_context cimport vexo_ctx_t

cdef extern from "vexo/bias.h" nogil:
    int vexo_bias_supply_count(vexo_ctx_t* ctx, int* count_)
    int vexo_bias_supply_id(vexo_ctx_t* ctx, int index, const char** bias_id_)
    int vexo_bias_get(vexo_ctx_t* ctx, const char* bias_id_, float* volts_)
    int vexo_bias_set(vexo_ctx_t* ctx, const char* bias_id_, float volts)
    int vexo_bias_range(vexo_ctx_t* ctx, const char* bias_id_, float* min_, float* max_)

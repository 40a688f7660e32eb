# vexo/trigger.h
from vexosdk.capi.device_context cimport vexo_ctx_t

cdef extern from "vexo/trigger.h" nogil:
    int vexo_trigger_mode_count(vexo_ctx_t* ctx, int* count_)
    int vexo_trigger_mode_id(vexo_ctx_t* ctx, int index, const char** trigger_mode_)
    int vexo_trigger_mode_select(vexo_ctx_t* ctx, const char* trigger_mode_)
    int vexo_trigger_set_shutter_duration(vexo_ctx_t* ctx, float seconds)
    int vexo_trigger(vexo_ctx_t* ctx)

# vexo/pacer.h
from vexosdk.capi.device_context cimport vexo_ctx_t

cdef extern from "vexo/pacer.h" nogil:
    int vexo_pacer_option_count(vexo_ctx_t* ctx, int* count_)
    int vexo_pacer_option_id(vexo_ctx_t* ctx, int index, const char** pacer_opt_)
    int vexo_pacer_option_select(vexo_ctx_t* ctx, const char* pacer_opt_)

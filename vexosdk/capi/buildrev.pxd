# vexo/buildrev.h
from vexosdk.capi.device_context cimport vexo_ctx_t

cdef extern from "vexo/buildrev.h" nogil:
    int vexo_build_rev_count(vexo_ctx_t* ctx, int* count_)
    int vexo_build_rev_id(vexo_ctx_t* ctx, int index, const char** buildrev_id_)
    int vexo_build_rev_string(vexo_ctx_t* ctx, const char* buildrev_id_,
                              const char** buildrev_string_)

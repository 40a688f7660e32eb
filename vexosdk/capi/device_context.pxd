# vexo/device_context.h
cdef extern from "vexo/device_context.h" nogil:
    ctypedef struct vexo_ctx_t "vexo_ctx_t":
        pass
    vexo_ctx_t* vexo_ctx_new()
    int vexo_ctx_delete(vexo_ctx_t* ctx)
    int vexo_ctx_get_last_error(vexo_ctx_t* ctx, const char** message_)
    int vexo_dev_open(vexo_ctx_t* ctx, const char* device_locator_)
    int vexo_dev_close(vexo_ctx_t* ctx)
    int vexo_dev_is_opened(vexo_ctx_t* ctx, int* opened_)

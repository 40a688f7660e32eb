# vexo/axi.h
from libc.stdint cimport uint32_t
from vexosdk.capi.device_context cimport vexo_ctx_t

cdef extern from "vexo/axi.h" nogil:
    int vexo_axi_read(vexo_ctx_t* ctx, uint32_t address, uint32_t* data_)
    int vexo_axi_write(vexo_ctx_t* ctx, uint32_t address, uint32_t value)

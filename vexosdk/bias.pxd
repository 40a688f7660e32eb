from vexosdk.context cimport _Context

cdef class __Bias:
    cdef _Context __context

from vexosdk.context cimport _Context

cdef class __Pacer:
    cdef _Context __context

from vexosdk.context cimport _Context

cdef class __Configuration:
    cdef _Context __context

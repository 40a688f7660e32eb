from vexosdk.context cimport _Context

cdef class __Board:
    cdef _Context __context

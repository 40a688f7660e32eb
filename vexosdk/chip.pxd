from vexosdk.context cimport _Context

cdef class __Chip:
    cdef _Context __context
    cdef char __mode[30]

from vexosdk.context cimport _Context

cdef class __Cooling:
    cdef _Context __context

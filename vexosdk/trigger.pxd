from vexosdk.context cimport _Context

cdef class __Trigger:
    cdef _Context __context

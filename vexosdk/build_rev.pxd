from vexosdk.context cimport _Context

cdef class __BuildRev:
    cdef _Context __context

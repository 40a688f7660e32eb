from vexosdk.context cimport _Context

cdef class __Axi:
    cdef _Context __context

from vexosdk.context cimport _Context

cdef class __UnitTraits:
    cdef _Context __context

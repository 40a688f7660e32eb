from vexosdk.context cimport _Context

cdef class __Stash:
    cdef _Context __context

cdef class Sector:
    cdef readonly int startingAddress
    cdef readonly int endingAddress

cdef class Region:
    cdef readonly int sectorSize
    cdef readonly list sectors

cdef class NonVolatileMemory:
    cdef _Context __context
    cdef readonly str id
    cdef readonly str partNumber
    cdef readonly list regions
    cdef bytes _encodedId(self)

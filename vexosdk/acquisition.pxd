from libcpp.string cimport string
from libcpp.unordered_map cimport unordered_map
from libcpp.vector cimport vector
from vexosdk.capi.acquisition cimport vexo_acq_data_func
from vexosdk.chip cimport __Chip
from vexosdk.context cimport _Context

cdef class __Acquisition:
    cdef _Context __context
    cdef __Chip __chip
    # Mode key -> the C data callback that reads that mode's deliveries; filled at construction.
    cdef unordered_map[string, vexo_acq_data_func] __modeToCallback
    # Channel id (bytes) -> registry key of the channel's current registration.
    # C++ containers: the cycle collector must not clear them, since the object drops the
    # superseded registrations when it goes.
    cdef unordered_map[string, size_t] __current
    # Channel id (bytes) -> registry key taken by the acquisition that began on the channel.
    cdef unordered_map[string, size_t] __running
    # Registry keys of superseded registrations, dropped once the next end has returned.
    cdef vector[size_t] __retired
    cdef _ended(self, string channel)
    cdef _checkRegistrationReads(self, string channel)
    cdef bint _reads(self, str registered, str selected) except -1

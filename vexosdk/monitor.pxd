from libcpp.string cimport string
from libcpp.unordered_map cimport unordered_map
from vexosdk.context cimport _Context

cdef class __Monitor:
    cdef _Context __context
    # Monitor id -> the registry key of the function registered for that id's event. C++ maps:
    # the cycle collector must not clear them, since releasing the object drops these entries.
    cdef unordered_map[string, size_t] __onValueChanged
    cdef unordered_map[string, size_t] __onAvailChanged
    cdef _register(self, object monitorId, object func, bint availability)

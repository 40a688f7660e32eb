# The package's exception classes and the error functions every module cimports.

cdef class VexoSdkInternalException(Exception):
    pass

cdef class VexoSdkInvalidOperationError(Exception):
    pass

cdef class VexoSdkInvalidArgumentError(Exception):
    pass

cdef class VexoSdkNoMemoryException(Exception):
    pass

cdef class VexoSdkPointerException(Exception):
    pass

cdef class VexoSdkAxiException(Exception):
    pass

# Raises the class of a failing code with `msg` (strict UTF-8) as its one argument and returns
# -1; any other code raises nothing and returns 0. Takes the interpreter lock itself.
cdef int __throw(int code, const char* msg) except -1 with gil

# The wrapper frame's failure step: __throw, and for a negative code that __throw does not map,
# VexoSdkInternalException naming the code. Returns 0 for a code that is not a failure.
cdef int __raiseFailure(int code, const char* msg) except -1 with gil

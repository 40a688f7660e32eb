# cython: language_level=3
"""Exceptions raised by the vexosdk package.

Each failing call of the SDK raises the class of its return code with the SDK's last-error
text as the one argument.
"""

cdef class VexoSdkInternalException(Exception):
    """The SDK failed (code -1): USB, firmware or device errors."""


cdef class VexoSdkInvalidOperationError(Exception):
    """The operation is not possible now or not supported (code -2)."""


cdef class VexoSdkInvalidArgumentError(Exception):
    """An invalid locator, or an index or name out of range (code -3)."""


cdef class VexoSdkNoMemoryException(Exception):
    """The SDK ran out of memory (code -4)."""


cdef class VexoSdkPointerException(Exception):
    """A null handle or argument (code -5); also any use of a context that no longer exists."""


cdef class VexoSdkAxiException(Exception):
    """An AXI transfer completed with a slave or decode error (codes 102 and 103)."""


cdef object _classOf(int code):
    if code == -1:
        return VexoSdkInternalException
    if code == -2:
        return VexoSdkInvalidOperationError
    if code == -3:
        return VexoSdkInvalidArgumentError
    if code == -4:
        return VexoSdkNoMemoryException
    if code == -5:
        return VexoSdkPointerException
    if code == 102 or code == 103:
        return VexoSdkAxiException
    return None


cdef int __throw(int code, const char* msg) except -1 with gil:
    cls = _classOf(code)
    if cls is None:
        return 0
    raise cls(msg.decode("utf-8", "strict"))


cdef int __raiseFailure(int code, const char* msg) except -1 with gil:
    __throw(code, msg)
    if code < 0:
        raise VexoSdkInternalException(
            f"Unexpected return code {code}: {msg.decode('utf-8', 'replace')}")
    return 0


def _throwVexoError(code, name):
    """Raises the exception of a failing return code of the SDK function `name`.

    A negative code that has no class of its own raises VexoSdkInternalException; any other
    code raises nothing.
    """
    cdef int c = code
    cls = _classOf(c)
    if cls is None and c < 0:
        cls = VexoSdkInternalException
    if cls is not None:
        raise cls(f"{name} failed with code {c}")


def _throw(code, bytes msg):
    """Test hook: __throw(code, msg) as the modules call it; returns its result."""
    return __throw(code, msg)

# Checks shared by the configuration, monitor and stash modules, compiled into each (inline).
from vexosdk.capi.device_context cimport vexo_ctx_t
from vexosdk.context cimport _Context, _handle
from vexosdk.errors cimport VexoSdkInvalidOperationError


# The handle of a sub-object's context. A sub-object built with None, or cleared by the cycle
# collector, holds None: that is the library's "no device" case, never a handle read out of None.
cdef inline vexo_ctx_t* _contextHandle(_Context ctx) except NULL:
    if ctx is None:
        raise VexoSdkInvalidOperationError("Context is not valid")
    return _handle(ctx)


# A text argument as the library takes it: `text.encode(encoding)`, which must give bytes (or,
# where `bytearrayToo`, a bytearray). The library reads a C text up to its first NUL, so a text
# with a NUL inside would act on its head alone: refused.
cdef inline bytes _encodeText(object text, str encoding, bint bytearrayToo, str name):
    encoded = text.encode(encoding)
    if type(encoded) is bytearray and bytearrayToo:
        encoded = bytes(encoded)
    elif type(encoded) is not bytes:
        raise TypeError("Expected %s, got %.200s" % ("bytes", type(encoded).__name__))
    if b"\0" in <bytes>encoded:
        raise ValueError("%s contains a NUL character" % name)
    return <bytes>encoded

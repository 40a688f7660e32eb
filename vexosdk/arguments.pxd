# Argument checks and call frames shared by the configuration, monitor and stash modules,
# compiled into each (inline).
from vexosdk.capi.device_context cimport vexo_ctx_t
from vexosdk.context cimport _Context, _handle, _checkCode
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


ctypedef int (*_CountGetter)(vexo_ctx_t* ctx, int* count) nogil
ctypedef int (*_IndexedTextGetter)(vexo_ctx_t* ctx, int index, const char** text) nogil


# A count of a list on the context, through the whole frame.
cdef inline int _callCount(_Context ctx, _CountGetter getter) except? -1:
    cdef vexo_ctx_t* handle = _contextHandle(ctx)
    cdef int count = 0
    cdef int code
    with nogil:
        code = getter(handle, &count)
    _checkCode(code, handle)
    return count


# The text of one list entry by index, through the whole frame; the caller decodes it.
cdef inline const char* _callIndexedText(_Context ctx, object index,
                                         _IndexedTextGetter getter) except NULL:
    cdef vexo_ctx_t* handle = _contextHandle(ctx)
    cdef int c_index = index
    cdef const char* text = NULL
    cdef int code
    with nogil:
        code = getter(handle, c_index, &text)
    _checkCode(code, handle)
    if text == NULL:
        text = ""
    return text

# The package's SDK context object and the pieces every module's wrapper methods and callbacks
# share: the call frame's steps, the callback gate and the registry of callables handed to the
# library.
from vexosdk.capi.device_context cimport vexo_ctx_t

cdef class _Context:
    cdef vexo_ctx_t* c_vexoCtx

# The handle of `ctx` for one C call; VexoSdkPointerException when there is none (a None
# context, or one deleted at exit).
cdef vexo_ctx_t* _handle(_Context ctx) except NULL

# A str argument as the C call takes it: the object's own encode(), which must give bytes.
cdef bytes _encodeArg(object text)

# A C text as str: strict UTF-8; "" for an empty or null text.
cdef str _decodeText(const char* text)

# One C call on the context: the text or the flag it writes, through the whole frame.
ctypedef int (*_TextGetter)(vexo_ctx_t* ctx, const char** text) nogil
ctypedef int (*_FlagGetter)(vexo_ctx_t* ctx, int* flag) nogil
cdef str _callText(_Context ctx, _TextGetter getter)
cdef bint _callFlag(_Context ctx, _FlagGetter getter) except -1
# A count (an int output, 0 unless the call writes it).
cdef int _callCount(_Context ctx, _FlagGetter getter) except? -1

# One C call that takes an index or an identifier (str, through its own encode()), through the
# whole frame. The identifier is converted before any further argument.
ctypedef int (*_IndexTextGetter)(vexo_ctx_t* ctx, int index, const char** text) nogil
ctypedef int (*_IdAction)(vexo_ctx_t* ctx, const char* id) nogil
ctypedef int (*_IdTextGetter)(vexo_ctx_t* ctx, const char* id, const char** text) nogil
ctypedef int (*_IdFlagGetter)(vexo_ctx_t* ctx, const char* id, int* flag) nogil
cdef str _callIndexText(_Context ctx, _IndexTextGetter getter, object index)
cdef int _callId(_Context ctx, _IdAction action, object id) except -1
cdef str _callIdText(_Context ctx, _IdTextGetter getter, object id)
cdef bint _callIdFlag(_Context ctx, _IdFlagGetter getter, object id) except -1
# A value, a setting and a (low, high) pair of an identified item, int or float in the C
# interface and int or float in Python; a float is narrowed to single precision.
ctypedef fused _IdNumber:
    int
    float
cdef object _callIdValue(_Context ctx,
                         int (*getter)(vexo_ctx_t* ctx, const char* id, _IdNumber* value) nogil,
                         object id)
cdef int _callIdSetValue(_Context ctx,
                         int (*setter)(vexo_ctx_t* ctx, const char* id, _IdNumber value) nogil,
                         object id, object value) except -1
cdef tuple _callIdRange(_Context ctx,
                        int (*getter)(vexo_ctx_t* ctx, const char* id, _IdNumber* low,
                                      _IdNumber* high) nogil,
                        object id)

# The identifier list of a family: count() once, then idOf(i) for each index in order.
cdef list _listIds(object count, object idOf)
# The frame's failure step for a code of a call on `handle`.
cdef int _checkCode(int code, vexo_ctx_t* handle) except -1

# Callbacks: Enter before taking the interpreter lock (False: return at once), Leave after
# releasing it. `library_thread` marks a thread of the library.
cdef bint _callbackEnter(bint library_thread) noexcept nogil
cdef void _callbackLeave(bint library_thread) noexcept nogil
cdef bint _onLibraryThread() noexcept nogil

# The log line format of the package's log functions: the message alone.
from vexosdk.capi.logging cimport vexo_log_frmt
cdef vexo_log_frmt _messageOnlyFormat() noexcept nogil

# Runs `work()` later on the main thread (it must not run on a library thread).
cdef int _defer(object work) except -1

# The registry of callables handed to the library. The library's user data is the key, a number
# never used twice; a callback looks it up under the interpreter lock and does nothing when the
# entry is gone. `unregister()` removes the library's registration (runs before the callable
# is dropped).
cdef size_t _hold(_Context owner, object func, object unregister) except 0
cdef object _held(size_t key)
cdef int _drop(size_t key) except -1
cdef int _releaseHeld(_Context owner) except -1

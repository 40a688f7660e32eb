# cython: language_level=3
"""The SDK context of the vexosdk package, and what its modules share.

:class:`_Context` owns one SDK context from its construction until it is released. The module
also keeps the package's exit hook: at interpreter exit every callback of the package is shut
out, those still running are waited for, and every remaining context is closed and deleted;
afterwards every call raises :class:`~vexosdk.errors.VexoSdkPointerException`.
"""
from cpython.ref cimport PyObject

from vexosdk.capi.device_context cimport (vexo_ctx_t, vexo_ctx_new, vexo_ctx_delete,
                                          vexo_dev_close, vexo_dev_is_opened)
from vexosdk.capi.handles cimport __getErrorMsg
from vexosdk.capi.logging cimport Severity, vexo_log_frmt, vexo_log_set_func
from vexosdk.errors cimport __raiseFailure, VexoSdkPointerException

from vexosdk import errors
import atexit
import sys
import traceback

cdef extern from "Python.h":
    int Py_AddPendingCall(int (*func)(void*) noexcept, void* arg)
    void PyErr_WriteUnraisable(object obj)

cdef extern from "callback_gate.hpp" namespace "vexosdk" nogil:
    cdef cppclass CallbackGate:
        CallbackGate()
        bint Enter(bint library_thread)
        void Leave(bint library_thread)
        bint CloseAndWait(long limit_ms)
        bint Closed()
        @staticmethod
        bint OnLibraryThread()

cdef extern from "context_reaper.hpp" namespace "vexosdk" nogil:
    cdef cppclass ContextReaper:
        ContextReaper()
        void Delete(vexo_ctx_t* handle)
        bint WaitIdle(long limit_ms)

# Never deleted: a library thread may still knock after the module is gone.
cdef CallbackGate* _gate = new CallbackGate()
# Never deleted either: its thread serves releases until the process ends.
cdef ContextReaper* _reaper = new ContextReaper()

# Every _Context that holds a handle (borrowed; each removes itself when released).
cdef set _live = set()

# Work that must not run on a library thread.
cdef list _deferredWork = []
cdef bint _scheduled = False

# How long the exit hook waits for callbacks still inside Python.
cdef long _EXIT_WAIT_MS = 30000

cdef str _NO_CONTEXT = "The SDK context is not available"


cdef class _Context:
    """The SDK context of one :obj:`~vexosdk.vexo.Device`, shared by its sub-objects.

    Made by the Device; its context is deleted when the last holder releases it.
    """

    def __cinit__(self, *args, **kwargs):
        # Without parameters of its own, __cinit__ would accept and ignore any.
        if args or kwargs:
            raise TypeError("_Context() takes no arguments")
        if _gate.Closed():
            raise VexoSdkPointerException("The vexosdk package has shut down")
        cdef vexo_ctx_t* handle
        with nogil:
            handle = vexo_ctx_new()
        if handle == NULL:
            raise MemoryError("The SDK context could not be created")
        self.c_vexoCtx = handle
        _live.add(<size_t><PyObject*>self)

    def __dealloc__(self):
        _live.discard(<size_t><PyObject*>self)
        _forgetOwner(<size_t><PyObject*>self)
        cdef vexo_ctx_t* handle = self.c_vexoCtx
        self.c_vexoCtx = NULL
        if handle != NULL:
            _deleteHandle(handle)


cdef void _deleteHandle(vexo_ctx_t* handle):
    # Deleting joins the context's "Logger" thread after it has delivered its queued lines;
    # those lines need the interpreter lock and the locks of the user's logging, which the
    # releasing thread may hold (a release inside the cycle collector), and a Logger thread
    # that releases its own context cannot join itself. The reaper's thread holds nothing.
    _reaper.Delete(handle)


cdef int _runDeferredCall(void* unused) noexcept with gil:
    global _scheduled
    _scheduled = False
    try:
        _runDeferred()
    except BaseException:
        PyErr_WriteUnraisable(_runDeferred)
    return 0


cdef void _schedule():
    global _scheduled
    if not _scheduled:
        if Py_AddPendingCall(_runDeferredCall, NULL) == 0:
            _scheduled = True


def _runDeferred():
    """Runs the deferred work (on a thread that is not the library's)."""
    global _deferredWork
    if _gate.OnLibraryThread():
        _schedule()
        return
    while _deferredWork:
        work, _deferredWork = _deferredWork, []
        for w in work:
            try:
                w()
            except BaseException:
                PyErr_WriteUnraisable(w)


cdef int _defer(object work) except -1:
    _deferredWork.append(work)
    _schedule()
    return 0


def _shutdown():
    """The exit hook: shuts the callbacks out, then closes and deletes every context."""
    cdef bint allLeft
    with nogil:
        allLeft = _gate.CloseAndWait(_EXIT_WAIT_MS)
    _runDeferred()
    if allLeft:
        # Callbacks now return without Python, so the released contexts' Logger threads end.
        with nogil:
            allLeft = _reaper.WaitIdle(_EXIT_WAIT_MS)
    if not allLeft:
        # A callback is still inside Python, or a released context is still being deleted;
        # deleting more would pull the library out from under them. The process ends without.
        return
    cdef _Context ctx
    cdef vexo_ctx_t* handle
    cdef int opened
    contexts = [<object><PyObject*><size_t>address for address in _live]
    _live.clear()
    for ctx in contexts:
        handle = ctx.c_vexoCtx
        ctx.c_vexoCtx = NULL
        if handle == NULL:
            continue
        _forgetOwner(<size_t><PyObject*>ctx)
        opened = 0
        with nogil:
            if vexo_dev_is_opened(handle, &opened) == 0 and opened != 0:
                vexo_dev_close(handle)
            vexo_ctx_delete(handle)


atexit.register(_shutdown)


cdef bint _callbackEnter(bint library_thread) noexcept nogil:
    return _gate.Enter(library_thread)


cdef void _callbackLeave(bint library_thread) noexcept nogil:
    _gate.Leave(library_thread)


cdef bint _onLibraryThread() noexcept nogil:
    return CallbackGate.OnLibraryThread()


cdef vexo_log_frmt _messageOnlyFormat() noexcept nogil:
    cdef vexo_log_frmt format
    format.preamble_ = False
    format.indentation_ = False
    format.prefix_ = False
    format.message_ = True
    return format


# --- The wrapper call frame -------------------------------------------------------------------

cdef vexo_ctx_t* _handle(_Context ctx) except NULL:
    if ctx is None or ctx.c_vexoCtx == NULL:
        raise VexoSdkPointerException(_NO_CONTEXT)
    return ctx.c_vexoCtx


cdef bytes _encodeArg(object text):
    encoded = text.encode()
    if encoded is None:
        raise TypeError("expected bytes, NoneType found")
    if type(encoded) is not bytes:
        raise TypeError("Expected %s, got %.200s" % ("bytes", type(encoded).__name__))
    return encoded


cdef str _decodeText(const char* text):
    if text == NULL or text[0] == 0:
        return ""
    return text.decode("utf-8", "strict")


cdef int _checkCode(int code, vexo_ctx_t* handle) except -1:
    if code < 0:
        __raiseFailure(code, __getErrorMsg(handle))
    return 0


cdef str _callText(_Context ctx, _TextGetter getter):
    cdef vexo_ctx_t* handle = _handle(ctx)
    cdef const char* text = NULL
    cdef int code
    with nogil:
        code = getter(handle, &text)
    _checkCode(code, handle)
    return _decodeText(text)


cdef bint _callFlag(_Context ctx, _FlagGetter getter) except -1:
    cdef vexo_ctx_t* handle = _handle(ctx)
    cdef int flag = 0
    cdef int code
    with nogil:
        code = getter(handle, &flag)
    _checkCode(code, handle)
    return flag != 0


cdef int _callCount(_Context ctx, _FlagGetter getter) except? -1:
    cdef vexo_ctx_t* handle = _handle(ctx)
    cdef int count = 0
    cdef int code
    with nogil:
        code = getter(handle, &count)
    _checkCode(code, handle)
    return count


cdef str _callIndexText(_Context ctx, _IndexTextGetter getter, object index):
    cdef int i = index
    cdef vexo_ctx_t* handle = _handle(ctx)
    cdef const char* text = NULL
    cdef int code
    with nogil:
        code = getter(handle, i, &text)
    _checkCode(code, handle)
    return _decodeText(text)


cdef int _callId(_Context ctx, _IdAction action, object id) except -1:
    cdef bytes encoded = _encodeArg(id)
    cdef const char* c_id = encoded
    cdef vexo_ctx_t* handle = _handle(ctx)
    cdef int code
    with nogil:
        code = action(handle, c_id)
    _checkCode(code, handle)
    return 0


cdef str _callIdText(_Context ctx, _IdTextGetter getter, object id):
    cdef bytes encoded = _encodeArg(id)
    cdef const char* c_id = encoded
    cdef vexo_ctx_t* handle = _handle(ctx)
    cdef const char* text = NULL
    cdef int code
    with nogil:
        code = getter(handle, c_id, &text)
    _checkCode(code, handle)
    return _decodeText(text)


cdef bint _callIdFlag(_Context ctx, _IdFlagGetter getter, object id) except -1:
    cdef bytes encoded = _encodeArg(id)
    cdef const char* c_id = encoded
    cdef vexo_ctx_t* handle = _handle(ctx)
    cdef int flag = 0
    cdef int code
    with nogil:
        code = getter(handle, c_id, &flag)
    _checkCode(code, handle)
    return flag != 0


cdef object _callIdValue(_Context ctx,
                         int (*getter)(vexo_ctx_t* ctx, const char* id, _IdNumber* value) nogil,
                         object id):
    cdef bytes encoded = _encodeArg(id)
    cdef const char* c_id = encoded
    cdef vexo_ctx_t* handle = _handle(ctx)
    cdef _IdNumber value = 0
    cdef int code
    with nogil:
        code = getter(handle, c_id, &value)
    _checkCode(code, handle)
    return value


cdef int _callIdSetValue(_Context ctx,
                         int (*setter)(vexo_ctx_t* ctx, const char* id, _IdNumber value) nogil,
                         object id, object value) except -1:
    cdef bytes encoded = _encodeArg(id)
    cdef const char* c_id = encoded
    # A float is narrowed to single precision; a magnitude beyond its range becomes an infinity,
    # which the library refuses like NaN.
    cdef _IdNumber c_value = value
    cdef vexo_ctx_t* handle = _handle(ctx)
    cdef int code
    with nogil:
        code = setter(handle, c_id, c_value)
    _checkCode(code, handle)
    return 0


cdef tuple _callIdRange(_Context ctx,
                        int (*getter)(vexo_ctx_t* ctx, const char* id, _IdNumber* low,
                                      _IdNumber* high) nogil,
                        object id):
    cdef bytes encoded = _encodeArg(id)
    cdef const char* c_id = encoded
    cdef vexo_ctx_t* handle = _handle(ctx)
    cdef _IdNumber low = 0
    cdef _IdNumber high = 0
    cdef int code
    with nogil:
        code = getter(handle, c_id, &low, &high)
    _checkCode(code, handle)
    return (low, high)


cdef list _listIds(object count, object idOf):
    return [idOf(i) for i in range(count())]


# --- Callables handed to the library ----------------------------------------------------------

# key -> (owner context address, callable, unregister)
cdef dict _registry = {}
cdef size_t _lastKey = 0


cdef size_t _hold(_Context owner, object func, object unregister) except 0:
    global _lastKey
    _lastKey += 1
    _registry[_lastKey] = (<size_t><PyObject*>owner, func, unregister)
    return _lastKey


cdef object _held(size_t key):
    entry = _registry.get(key)
    return None if entry is None else entry[1]


cdef int _drop(size_t key) except -1:
    _registry.pop(key, None)
    return 0


cdef int _releaseHeld(_Context owner) except -1:
    cdef size_t address = <size_t><PyObject*>owner
    keys = sorted(k for k, entry in _registry.items() if entry[0] == address)
    failure = None
    # Every library registration goes first; only then are the callables dropped.
    for k in keys:
        unregister = _registry[k][2]
        if unregister is None:
            continue
        try:
            unregister()
        except BaseException as e:
            if failure is None:
                failure = e
    for k in keys:
        _registry.pop(k, None)
    if failure is not None:
        raise failure
    return 0


cdef void _forgetOwner(size_t address):
    # The context is gone, and with it the library's registrations.
    for k in [k for k, entry in _registry.items() if entry[0] == address]:
        del _registry[k]


# Test hook: hands `func` to the library as a log function whose user data is a registry key;
# `func(line)` is called for every line until the owner's held callables are released.
cdef void _heldLogLine(const char* line, Severity severity, void* user_data) noexcept nogil:
    if not _callbackEnter(True):
        return
    _deliverHeldLine(line, <size_t>user_data)
    _callbackLeave(True)


cdef void _deliverHeldLine(const char* line, size_t key) noexcept with gil:
    try:
        func = _held(key)
        if func is not None:
            func(_decodeText(line))
    except BaseException:
        pass


def _holdLogFunction(_Context ctx, func):
    """Test hook: registers `func(line)` as the context's log function through the registry."""
    cdef vexo_ctx_t* handle = _handle(ctx)
    cdef vexo_log_frmt format = _messageOnlyFormat()

    def unregister():
        cdef vexo_ctx_t* h = _handle(ctx)
        cdef vexo_log_frmt f = format
        with nogil:
            vexo_log_set_func(h, NULL, NULL, &f)

    cdef size_t key = _hold(ctx, func, unregister)
    with nogil:
        vexo_log_set_func(handle, _heldLogLine, <void*>key, &format)


def _releaseHeldCallables(_Context ctx):
    """Test hook: what Device.finalize does with the context's held callables."""
    _releaseHeld(ctx)


def _heldCount():
    """Test hook: number of callables held for the library."""
    return len(_registry)

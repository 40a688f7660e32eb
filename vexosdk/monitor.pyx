# cython: language_level=3
"""Monitored values of the detector (voltages, currents, temperatures, states) and their
change events.

The event functions run on the library's "SDK monitor" thread (second board family only). The
library's user data is a number that is never used twice; a function is looked up under the
interpreter lock at each event, so an event that arrives after its registration was replaced or
removed calls nothing.
"""
from libc.string cimport strcmp
from libcpp.string cimport string
from libcpp.unordered_map cimport unordered_map
from cython.operator cimport dereference as deref, preincrement as inc

from vexosdk.arguments cimport _callCount, _callIndexedText, _contextHandle, _encodeText
from vexosdk.capi.device_context cimport vexo_ctx_t
from vexosdk.capi.handles cimport vexo_mon_t, __getErrorMsg
from vexosdk.capi.monitor cimport *
from vexosdk.context cimport (_Context, _handle, _checkCode, _decodeText, _callbackEnter,
                              _callbackLeave, _hold, _held, _drop)
from vexosdk.errors cimport (__raiseFailure, VexoSdkInternalException,
                             VexoSdkInvalidOperationError, VexoSdkInvalidArgumentError,
                             VexoSdkNoMemoryException, VexoSdkPointerException,
                             VexoSdkAxiException)

from vexosdk import errors
from typing import NamedTuple
import functools
import logging

exec('''
class MonitorDataOnAvailabilityChanged(NamedTuple):
    """Contains information about a monitor retrieved on availability change.

    Attributes:
        id (str): Unique monitor identifier.
        value (int|float|None): Monitor value.
    """
    id: "str"
    value: "int | float | None"


class MonitorDataOnValueChanged(NamedTuple):
    """Contains information about a monitor retrieved on value change.

    Attributes:
        id (str): Unique monitor identifier.
        value (int|float): Monitor value.
        isWarningConditionMet (bool): Flag specifying whether the warning condition is met.
        isErrorConditionMet (bool): Flag specifying whether the error condition is met.
    """
    id: "str"
    value: "int | float"
    isWarningConditionMet: "bool"
    isErrorConditionMet: "bool"
''', globals())


cdef bytes _monitorId(object monitorId, str name):
    return _encodeText(monitorId, "utf-8", True, name)


cdef class _Registration:
    # What the registry holds for one registration: the function, and how often it failed.
    cdef readonly object func
    cdef readonly str monitorId
    cdef readonly long failures

    def __cinit__(self, func, str monitorId):
        self.func = func
        self.monitorId = monitorId
        self.failures = 0


cdef void _dropAll(unordered_map[string, size_t]& table) noexcept:
    cdef unordered_map[string, size_t].iterator it = table.begin()
    while it != table.end():
        try:
            _drop(deref(it).second)
        except BaseException:
            pass
        inc(it)
    table.clear()


def _unregister(_Context ctx, bytes monitorId, bint availability):
    # Removes the library's registration; one that is already gone is fine.
    if ctx is None or ctx.c_vexoCtx == NULL:
        return
    cdef vexo_ctx_t* handle = ctx.c_vexoCtx
    cdef const char* c_id = monitorId
    cdef int code
    with nogil:
        if availability:
            code = vexo_mon_event_set_onavailabilitychanged(handle, c_id, NULL, NULL)
        else:
            code = vexo_mon_event_set_onvaluechanged(handle, c_id, NULL, NULL)
    if code != -3:
        _checkCode(code, handle)


cdef class __Monitor:
    """Monitor object.
    Should not be used on its own, access it via :obj:`~vexosdk.vexo.Device`."""

    def __cinit__(self, _Context ctx):
        self.__context = ctx

    def __dealloc__(self):
        # The registrations' functions go with the object; an event that still carries one of
        # their keys finds nothing.
        _dropAll(self.__onValueChanged)
        _dropAll(self.__onAvailChanged)

    def getIds(self):
        """Retrieves monitor identifiers.

        Returns:
            list[str]: The identifiers, in the library's order.
        """
        _contextHandle(self.__context)
        count = self._Monitor__getCount()
        return [self._Monitor__getId(i) for i in range(count)]

    def _Monitor__getCount(self):
        return _callCount(self.__context, vexo_mon_count)

    def _Monitor__getId(self, monIdx):
        return _decodeText(_callIndexedText(self.__context, monIdx, vexo_mon_id))

    def _Monitor__getDataType(self, monId):
        """Retrieves data type of the specified monitor.

        Args:
            monId (str): Monitor identifier.

        Returns:
            str: "float" or "int".
        """
        cdef vexo_ctx_t* handle = _contextHandle(self.__context)
        cdef bytes encoded = _monitorId(monId, "monId")
        cdef const char* c_monId = encoded
        cdef const char* monType = NULL
        cdef int code
        with nogil:
            code = vexo_mon_datatype(handle, c_monId, &monType)
        _checkCode(code, handle)
        return _decodeText(monType)

    def fetchValue(self, monId):
        """Fetches value of the specified monitor.

        Reads the value from the device now.

        Args:
            monId (str): Monitor identifier.

        Returns:
            float|int: The value, of the monitor's data type (a float monitor's 32-bit value
            widened).
        """
        cdef vexo_ctx_t* handle = _contextHandle(self.__context)
        cdef bytes encoded = _monitorId(monId, "monId")
        cdef const char* c_monId = encoded
        cdef float valueFloat = 0
        cdef int valueInt = 0
        cdef int code
        dataType = self._Monitor__getDataType(monId)
        if dataType == "float":
            with nogil:
                code = vexo_mon_fetch_value_float(handle, c_monId, &valueFloat)
            _checkCode(code, handle)
            return <double>valueFloat
        if dataType == "int":
            with nogil:
                code = vexo_mon_fetch_value_int(handle, c_monId, &valueInt)
            _checkCode(code, handle)
            return valueInt
        return None

    def setOnValueChangedCallback(self, monitorId, func):
        """Sets monitor on-value-changed callback.

        `func` is called on the library's monitor thread with a
        :class:`MonitorDataOnValueChanged` for every value the device reports for the monitor.
        A later call for the same monitor replaces it; None removes it. An exception it raises
        is logged once on the "vexosdk" logger; its later failures are only counted.

        Args:
            monitorId (str): Monitor identifier.
            func (Callable[[MonitorDataOnValueChanged], Any]): The function, or None.
        """
        self._register(monitorId, func, False)

    def setOnAvailabilityChangedCallback(self, monitorId, func):
        """Sets monitor on-availability-changed callback.

        `func` is called on the library's monitor thread with a
        :class:`MonitorDataOnAvailabilityChanged` whenever the device reports the monitor as
        unavailable (its value is then None). A later call for the same monitor replaces it;
        None removes it. Exceptions are handled as for :meth:`setOnValueChangedCallback`.

        Args:
            monitorId (str): Monitor identifier.
            func (Callable[[MonitorDataOnAvailabilityChanged], Any]): The function, or None.
        """
        self._register(monitorId, func, True)

    cdef _register(self, object monitorId, object func, bint availability):
        cdef _Context ctx = self.__context
        cdef vexo_ctx_t* handle = _contextHandle(ctx)
        cdef bytes encoded = _monitorId(monitorId, "monitorId")
        cdef const char* c_monId = encoded
        if func is not None and not callable(func):
            raise TypeError("func must be callable or None, not %.200s" % type(func).__name__)
        cdef unordered_map[string, size_t]* table = (
            &self.__onAvailChanged if availability else &self.__onValueChanged)
        cdef string key = encoded
        cdef size_t held = 0
        cdef int code
        if func is not None:
            held = _hold(ctx, _Registration(func, encoded.decode("utf-8")),
                         functools.partial(_unregister, ctx, encoded, availability))
        cdef vexo_mon_availabilitychanged_func onAvailable = NULL
        cdef vexo_mon_valuechanged_func onValue = NULL
        if held:
            onAvailable = on_monitor_available_cb
            onValue = on_monitor_changed_cb
        with nogil:
            if availability:
                code = vexo_mon_event_set_onavailabilitychanged(handle, c_monId, onAvailable,
                                                                <void*>held)
            else:
                code = vexo_mon_event_set_onvaluechanged(handle, c_monId, onValue, <void*>held)
        if code < 0:
            # A failed registration changes nothing.
            if held:
                _drop(held)
            _checkCode(code, handle)
        found = table.find(key)
        if found != table.end():
            _drop(deref(found).second)
            table.erase(found)
        if held:
            table[0][key] = held


# --- Events -----------------------------------------------------------------------------------

# The value of an event as the library gives it.
cdef struct _EventValue:
    const char* dataType
    float asFloat
    int asInt


# Reads the event's data type and value into `value` (no interpreter lock); the first failing
# code is returned and the outputs of a failed getter are never read.
cdef int _readValue(vexo_mon_t* mon, _EventValue* value) noexcept nogil:
    value.dataType = NULL
    value.asFloat = 0
    value.asInt = 0
    cdef int code = vexo_mon_event_datatype(mon, &value.dataType)
    if code < 0:
        return code
    if strcmp(value.dataType, b"float") == 0:
        return vexo_mon_event_get_value_as_float(mon, &value.asFloat)
    return vexo_mon_event_get_value_as_int(mon, &value.asInt)


# The value as Python sees it; _UNKNOWN for a data type the module does not know.
cdef object _valueOf(_EventValue* value):
    dataType = _decodeText(value.dataType)
    if dataType == "float":
        return <double>value.asFloat
    if dataType == "int":
        return value.asInt
    return _UNKNOWN


cdef object _UNKNOWN = object()


cdef void on_monitor_changed_cb(vexo_mon_t* mon, void* f) noexcept nogil:
    cdef const char* monId = NULL
    cdef _EventValue value
    cdef int monIsWarning = 0
    cdef int monIsError = 0
    cdef int code
    value.dataType = NULL
    if not _callbackEnter(True):
        return
    # The getters run without the interpreter lock; the first failure ends the event.
    code = vexo_mon_event_id(mon, &monId)
    if code >= 0:
        code = _readValue(mon, &value)
    if code >= 0:
        code = vexo_mon_event_is_warning_condition_met(mon, &monIsWarning)
    if code >= 0:
        code = vexo_mon_event_is_error_condition_met(mon, &monIsError)
    _deliverValue(mon, <size_t>f, code, monId, &value, monIsWarning, monIsError)
    _callbackLeave(True)


cdef void _deliverValue(vexo_mon_t* mon, size_t key, int code, const char* monId,
                        _EventValue* value, int isWarning, int isError) noexcept with gil:
    cdef _Registration registration = None
    try:
        registration = _held(key)
        if registration is None:
            return
        if code < 0:
            __raiseFailure(code, __getErrorMsg(mon))
        pythonValue = _valueOf(value)
        if pythonValue is _UNKNOWN:
            return
        record = globals()["MonitorDataOnValueChanged"](
            _decodeText(monId), pythonValue, 1 if isWarning else 0, 1 if isError else 0)
        registration.func(record)
    except BaseException as failure:
        _noteFailure(registration, failure)


cdef void on_monitor_available_cb(vexo_mon_t* mon, void* f) noexcept nogil:
    cdef const char* monId = NULL
    cdef _EventValue value
    cdef int monIsAvailable = 0
    cdef int code
    value.dataType = NULL
    if not _callbackEnter(True):
        return
    code = vexo_mon_event_id(mon, &monId)
    if code >= 0:
        code = vexo_mon_event_is_available(mon, &monIsAvailable)
    if code >= 0 and monIsAvailable != 0:
        code = _readValue(mon, &value)
    _deliverAvailability(mon, <size_t>f, code, monId, monIsAvailable, &value)
    _callbackLeave(True)


cdef void _deliverAvailability(vexo_mon_t* mon, size_t key, int code, const char* monId,
                               int isAvailable, _EventValue* value) noexcept with gil:
    cdef _Registration registration = None
    try:
        registration = _held(key)
        if registration is None:
            return
        if code < 0:
            __raiseFailure(code, __getErrorMsg(mon))
        pythonValue = None
        if isAvailable != 0:
            pythonValue = _valueOf(value)
            if pythonValue is _UNKNOWN:
                return
        record = globals()["MonitorDataOnAvailabilityChanged"](_decodeText(monId), pythonValue)
        registration.func(record)
    except BaseException as failure:
        _noteFailure(registration, failure)


cdef void _noteFailure(_Registration registration, object failure) noexcept:
    # Nothing may leave the callback. A broken function is logged once, not per event, and
    # its later failures are counted.
    try:
        if registration is None:
            return
        registration.failures += 1
        if registration.failures == 1:
            globals()["logging"].getLogger("vexosdk").error(
                'Monitor callback for "%s" failed; later failures of this registration are '
                'counted, not logged', registration.monitorId,
                exc_info=(type(failure), failure, failure.__traceback__))
    except BaseException:
        pass


def _registrationOf(__Monitor monitor, monitorId, availability=False):
    """Test hook: the registration held for the monitor's event (func, failures), or None."""
    cdef string key = _monitorId(monitorId, "monitorId")
    cdef unordered_map[string, size_t]* table = (
        &monitor.__onAvailChanged if availability else &monitor.__onValueChanged)
    found = table.find(key)
    if found == table.end():
        return None
    return _held(deref(found).second)


def _fireWithoutEvent(__Monitor monitor, monitorId, availability=False):
    """Test hook: runs the event callback of the registration as the library would, but with
    no event handle, so its first getter fails; returns whether a registration was found."""
    cdef string key = _monitorId(monitorId, "monitorId")
    cdef unordered_map[string, size_t]* table = (
        &monitor.__onAvailChanged if availability else &monitor.__onValueChanged)
    found = table.find(key)
    if found == table.end():
        return False
    cdef size_t held = deref(found).second
    cdef bint onAvailability = availability
    with nogil:
        if onAvailability:
            on_monitor_available_cb(NULL, <void*>held)
        else:
            on_monitor_changed_cb(NULL, <void*>held)
    return True

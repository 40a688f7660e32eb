# cython: language_level=3
"""The entry of the vexosdk package: :class:`Device`, enumeration and the SDK versions.

Importing this module loads every module of the package. The library's log lines reach the
Python logger named "vexosdk".
"""
from cpython.exc cimport PyErr_Fetch, PyErr_Restore
from cpython.ref cimport PyObject, Py_XINCREF

from vexosdk.capi.device_context cimport *
from vexosdk.capi.enumeration cimport *
from vexosdk.capi.handles cimport __getErrorMsg
from vexosdk.capi.logging cimport *
from vexosdk.capi.version_info cimport vexo_version
from vexosdk.context cimport (_Context, _handle, _encodeArg, _decodeText, _checkCode,
                              _callbackEnter, _callbackLeave, _onLibraryThread, _defer,
                              _messageOnlyFormat,
                              _releaseHeld)
from vexosdk.errors cimport (__raiseFailure, VexoSdkInternalException,
                             VexoSdkInvalidOperationError, VexoSdkInvalidArgumentError,
                             VexoSdkNoMemoryException, VexoSdkPointerException,
                             VexoSdkAxiException)
# The sub-object types, imported in this order.
from vexosdk.trigger cimport __Trigger
from vexosdk.configuration cimport __Configuration
from vexosdk.board cimport __Board
from vexosdk.bias cimport __Bias
from vexosdk.acquisition cimport __Acquisition
from vexosdk.chip cimport __Chip
from vexosdk.monitor cimport __Monitor
from vexosdk.pacer cimport __Pacer
from vexosdk.cooling cimport __Cooling
from vexosdk.build_rev cimport __BuildRev
from vexosdk.unit_traits cimport __UnitTraits
from vexosdk.axi cimport __Axi
from vexosdk.stash cimport __Stash

from vexosdk import errors
from typing import NamedTuple
import logging

cdef extern from "Python.h":
    ctypedef void (*destructor)(object)
    ctypedef struct PyTypeObject:
        destructor tp_finalize
        unsigned long tp_flags
    unsigned long Py_TPFLAGS_HAVE_FINALIZE
    void PyErr_WriteUnraisable(object obj)

cdef extern from *:
    int VEXOSDK_BUILT_MAJOR
    int VEXOSDK_BUILT_MINOR
    int VEXOSDK_BUILT_PATCH

exec('''
class DeviceDescriptor(NamedTuple):
    """Contains information about a device.

    Attributes:
        connectionString (str): Unique device locator.
        product (str): Product name.
        manufacturer (str): Manufacturer name.
        serialNumber (str): Serial number.
        usbVid (int): Vendor id.
        usbPid (int): Product id.
        usbInstancePath (str): Instance path.
        isHighSpeed (bool): Signifies whether the device is high speed.
        isSuperSpeed (bool): Signifies whether the device is super speed.
    """
    connectionString: str
    product: str
    manufacturer: str
    serialNumber: str
    usbVid: int
    usbPid: int
    usbInstancePath: str
    isHighSpeed: bool
    isSuperSpeed: bool


class SdkVersion(NamedTuple):
    """Represents the version of the SDK."""
    major: int
    minor: int
    patch: int
''', globals())


def getRuntimeVersion():
    """Retrieves runtime version of the SDK.

    Returns:
        SdkVersion: The version of the loaded libVexoSdk.
    """
    cdef int major = 0, minor = 0, patch = 0
    vexo_version(&major, &minor, &patch)
    return globals()["SdkVersion"](major, minor, patch)


def getCompileTimeVersion():
    """Retrieves compile version of the SDK.

    Returns:
        SdkVersion: The version of the C interface this module was built against.
    """
    return globals()["SdkVersion"](VEXOSDK_BUILT_MAJOR, VEXOSDK_BUILT_MINOR, VEXOSDK_BUILT_PATCH)


# --- Enumeration ------------------------------------------------------------------------------

# One enumerate() call: the descriptors so far and the first failure, which stops describing.
cdef class _Listing:
    cdef list devices
    cdef object failure

    def __cinit__(self):
        self.devices = []
        self.failure = None


cdef void __enum_func_callback(vexo_enum_t* e, void* userdata) noexcept nogil:
    if not _callbackEnter(False):
        return
    _describe(e, userdata)
    _callbackLeave(False)


cdef void _describe(vexo_enum_t* e, void* userdata) noexcept with gil:
    cdef _Listing listing = <_Listing>userdata
    cdef const char* connectionString = NULL
    cdef const char* product = NULL
    cdef const char* manufacturer = NULL
    cdef const char* serialNumber = NULL
    cdef const char* instancePath = NULL
    cdef unsigned short vid = 0
    cdef unsigned short pid = 0
    cdef int isHighSpeed = 0
    cdef int isSuperSpeed = 0
    cdef int code = 0
    if listing.failure is not None:
        return
    try:
        with nogil:
            code = vexo_enum_get_connection_string(e, &connectionString)
            if code >= 0:
                code = vexo_enum_get_product(e, &product)
            if code >= 0:
                code = vexo_enum_get_manufacturer(e, &manufacturer)
            if code >= 0:
                code = vexo_enum_get_serial_number(e, &serialNumber)
            if code >= 0:
                code = vexo_enum_usb_get_vid_pid(e, &vid, &pid)
            if code >= 0:
                code = vexo_enum_usb_get_instance_path(e, &instancePath)
            if code >= 0:
                code = vexo_enum_usb_is_high_speed(e, &isHighSpeed)
            if code >= 0:
                code = vexo_enum_usb_is_super_speed(e, &isSuperSpeed)
        if code < 0:
            __raiseFailure(code, __getErrorMsg(e))
        descriptor = globals()["DeviceDescriptor"](
            _decodeText(connectionString), _decodeText(product), _decodeText(manufacturer),
            _decodeText(serialNumber), <int>vid, <int>pid, _decodeText(instancePath),
            isHighSpeed, isSuperSpeed)
        listing.devices.append(descriptor)
    except BaseException as failure:
        # Kept, not left pending: the library calls again for the next device.
        listing.failure = failure


# --- The log bridge ---------------------------------------------------------------------------

cdef void __log_func_callback(const char* message, Severity severity, void* userdata) noexcept nogil:
    if not _callbackEnter(True):
        return
    _logLine(message, severity)
    _callbackLeave(True)


cdef void _logLine(const char* message, int severity) noexcept with gil:
    try:
        text = _decodeText(message).strip()
        logger = globals()["logging"].getLogger("vexosdk")
        if severity == SeverityDebug:
            logger.debug(text)
        elif severity == SeverityInfo:
            logger.info(text)
        elif severity == SeverityWarning:
            logger.warning(text)
        elif severity == SeverityError:
            logger.error(text)
        else:
            logger.critical(text)
    except BaseException:
        # The line is lost; the bridge goes on with the next one.
        pass


# --- Device -----------------------------------------------------------------------------------

cdef str _DEL_NAME = "vexosdk.vexo.Device.__del__"


cdef class Device:
    """Device object.

    Owns one SDK context and the objects through which the device's functions are reached::

        from vexosdk import vexo
        device = vexo.Device()
        devices = device.enumerate()
        device.open(devices[0].connectionString)
        print(device.props.getProduct())
        device.close()
        device.finalize()
    """
    cdef _Context __context
    cdef __Bias _bias
    cdef __Board _board
    cdef __Chip _chip
    cdef __Configuration _config
    cdef __Monitor _monitor
    cdef __Trigger _trigger
    cdef __Pacer _pacer
    cdef __Cooling _cooling
    cdef __Acquisition _acq
    cdef __BuildRev _build_rev
    cdef __UnitTraits _props
    cdef __Axi _axi
    cdef __Stash _stash

    def __cinit__(self, *args, **kwargs):
        self.__context = _Context()
        self._Device__setLogger()
        self._bias = __Bias(self.__context)
        self._board = __Board(self.__context)
        self._chip = __Chip(self.__context)
        self._config = __Configuration(self.__context)
        self._monitor = __Monitor(self.__context)
        self._trigger = __Trigger(self.__context)
        self._pacer = __Pacer(self.__context)
        self._cooling = __Cooling(self.__context)
        self._acq = __Acquisition(self.__context, self._chip)
        self._build_rev = __BuildRev(self.__context)
        self._props = __UnitTraits(self.__context)
        self._axi = __Axi(self.__context)
        self._stash = __Stash(self.__context)

    @classmethod
    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        _installFinaliser(cls)

    property bias:
        """vexosdk.bias.__Bias: Use this to access bias functionality."""
        def __get__(self):
            return self._bias

        def __set__(self, value):
            self._bias = value

        def __del__(self):
            self._bias = None

    property board:
        """vexosdk.board.__Board: Use this to access board functionality."""
        def __get__(self):
            return self._board

        def __set__(self, value):
            self._board = value

        def __del__(self):
            self._board = None

    property chip:
        """vexosdk.chip.__Chip: Use this to access chip functionality."""
        def __get__(self):
            return self._chip

        def __set__(self, value):
            self._chip = value

        def __del__(self):
            self._chip = None

    property trigger:
        """vexosdk.trigger.__Trigger: Use this to access trigger functionality."""
        def __get__(self):
            return self._trigger

        def __set__(self, value):
            self._trigger = value

        def __del__(self):
            self._trigger = None

    property pacer:
        """vexosdk.pacer.__Pacer: Use this to access external sync functionality."""
        def __get__(self):
            return self._pacer

        def __set__(self, value):
            self._pacer = value

        def __del__(self):
            self._pacer = None

    property cooling:
        """vexosdk.cooling.__Cooling: Use this to access cooling functionality."""
        def __get__(self):
            return self._cooling

        def __set__(self, value):
            self._cooling = value

        def __del__(self):
            self._cooling = None

    property acq:
        """vexosdk.acquisition.__Acquisition: Use this to access acquisition functionality."""
        def __get__(self):
            return self._acq

        def __set__(self, value):
            self._acq = value

        def __del__(self):
            self._acq = None

    property build_rev:
        """vexosdk.build_rev.__BuildRev: Use this to access the hardware and firmware version strings."""
        def __get__(self):
            return self._build_rev

        def __set__(self, value):
            self._build_rev = value

        def __del__(self):
            self._build_rev = None
    property config:
        """vexosdk.configuration.__Configuration: Use this to access configuration functionality."""
        def __get__(self):
            return self._config

        def __set__(self, value):
            self._config = value

        def __del__(self):
            self._config = None

    property monitor:
        """vexosdk.monitor.__Monitor: Use this to access monitor functionality."""
        def __get__(self):
            return self._monitor

        def __set__(self, value):
            self._monitor = value

        def __del__(self):
            self._monitor = None

    property props:
        """vexosdk.unit_traits.__UnitTraits: Use this to access device properties."""
        def __get__(self):
            return self._props

        def __set__(self, value):
            self._props = value

        def __del__(self):
            self._props = None

    property axi:
        """vexosdk.axi.__Axi: Use this to access axi functionality."""
        def __get__(self):
            return self._axi

        def __set__(self, value):
            self._axi = value

        def __del__(self):
            self._axi = None
    property stash:
        """vexosdk.stash.__Stash: Use this to access non-volatile memory functionality."""
        def __get__(self):
            return self._stash

        def __set__(self, value):
            self._stash = value

        def __del__(self):
            self._stash = None

    def open(self, locator):
        """Opens the device.

        Args:
            locator (str): "usb:sn:" followed by a serial number (a ``connectionString`` of
                :meth:`enumerate`), or "usb:ix:" followed by a position in the enumeration.
        """
        cdef bytes encoded = _encodeArg(locator)
        cdef const char* text = encoded
        cdef vexo_ctx_t* handle = _handle(self.__context)
        cdef int code
        with nogil:
            code = vexo_dev_open(handle, text)
        _checkCode(code, handle)

    def close(self):
        """Closes the open device.

        Not possible inside a monitor or log callback: closing waits for the thread that runs
        them.
        """
        cdef vexo_ctx_t* handle = _handle(self.__context)
        cdef int code
        if _onLibraryThread():
            raise VexoSdkInvalidOperationError(
                "Device cannot be closed from a callback on the library's own thread")
        with nogil:
            code = vexo_dev_close(handle)
        _checkCode(code, handle)

    def isOpened(self):
        """Checks whether there is an open device.

        Returns:
            bool: True while a device is open.
        """
        cdef vexo_ctx_t* handle = _handle(self.__context)
        cdef int opened = 0
        cdef int code
        with nogil:
            code = vexo_dev_is_opened(handle, &opened)
        _checkCode(code, handle)
        return opened != 0

    def enumerate(self):
        """Performs device enumeration.

        Not possible while a device is open.

        Returns:
            list[DeviceDescriptor]: The attached detectors, in the order the SDK lists them.
        """
        cdef vexo_ctx_t* handle = _handle(self.__context)
        cdef _Listing listing = _Listing()
        cdef int count = 0
        cdef int code
        with nogil:
            code = vexo_dev_enumerate(handle, __enum_func_callback, <void*>listing, &count)
        _checkCode(code, handle)
        if listing.failure is not None:
            failure = listing.failure
            listing.failure = None
            raise failure
        return listing.devices

    def finalize(self):
        """Performs cleanup operations on the Device object.

        Must be explicitly called at the end of the workflow. Removes every callable that the
        sub-objects handed to the SDK (its registration first, then the callable); afterwards
        calls of other Device methods have undefined behaviour.
        """
        if self.__context is not None:
            _releaseHeld(self.__context)

    def _Device__setLogger(self):
        """Sets a logger.

        Hands the library's log lines to the Python logger "vexosdk".
        """
        cdef vexo_ctx_t* handle = _handle(self.__context)
        cdef vexo_log_frmt format = _messageOnlyFormat()
        # The registration may wait for room in the logger's queue, which the "Logger" thread
        # empties only once it gets the interpreter lock.
        with nogil:
            vexo_log_set_func(handle, __log_func_callback, NULL, &format)


def _contextOf(Device device):
    """Test hook: the Device's _Context."""
    return device.__context


cdef int _closeIfOpened(object device) except -1:
    if device.isOpened():
        device.close()
    return 0


cdef void _finaliseNow(object device) noexcept:
    try:
        _closeIfOpened(device)
    except BaseException:
        __import__("traceback").print_exc()
        # The hook is given the exception as the error indicator.
        kind, value, trace = __import__("sys").exc_info()
        Py_XINCREF(<PyObject*>kind)
        Py_XINCREF(<PyObject*>value)
        Py_XINCREF(<PyObject*>trace)
        PyErr_Restore(<PyObject*>kind, <PyObject*>value, <PyObject*>trace)
        PyErr_WriteUnraisable(_DEL_NAME)


cdef void _deviceFinaliser(object device) noexcept:
    cdef PyObject* kind
    cdef PyObject* value
    cdef PyObject* trace
    cdef Device self = <Device>device
    if self.__context is None or self.__context.c_vexoCtx == NULL:
        return
    PyErr_Fetch(&kind, &value, &trace)
    if _onLibraryThread():
        # Closing waits for the device's threads, and a library thread must not wait for
        # itself: keep the Device alive and finish on the main thread.
        _defer(lambda: _finaliseNow(device))
    else:
        _finaliseNow(device)
    PyErr_Restore(kind, value, trace)


cdef int _installFinaliser(object cls) except -1:
    cdef PyTypeObject* t = <PyTypeObject*>cls
    t.tp_finalize = _deviceFinaliser
    t.tp_flags |= Py_TPFLAGS_HAVE_FINALIZE
    return 0


_installFinaliser(Device)

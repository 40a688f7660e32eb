# cython: language_level=3
"""Acquisition control and the data callbacks of the acquisition modes.

A data function registered for a channel is called on a thread of the library once per
delivery, with NumPy arrays that view the library's buffers. The views are valid only during
that call: the library reuses the memory as soon as the function returns. Copy what must
outlive the call (``packets.copy()``). A view still referenced after the function returned is
reported once per registration on the "vexosdk" logger.

The library's user data is a number that is never used twice; the function is looked up under
the interpreter lock at each delivery, so a delivery that arrives after the registration was
removed (``Device.finalize``) calls nothing. An exception raised by the function, or a delivery
that cannot be read, is counted and cleared; the ``end`` of the acquisition logs one summary
with the first failure.
"""
from cpython.ref cimport PyObject
from libc.stdint cimport uint64_t
from libc.string cimport memset
from libcpp.string cimport string
from libcpp.unordered_map cimport unordered_map
from libcpp.vector cimport vector
from cython.operator cimport dereference as deref, preincrement as inc

from vexosdk.arguments cimport _callCount, _callIndexedText, _contextHandle
from vexosdk.capi.acquisition cimport *
cimport vexosdk.capi.acquisition as _c
from vexosdk.capi.device_context cimport vexo_ctx_t
from vexosdk.capi.handles cimport vexo_acq_t, __getErrorMsg
from vexosdk.chip cimport __Chip
from vexosdk.context cimport (_Context, _encodeArg, _decodeText, _checkCode, _listIds,
                              _callbackEnter, _callbackLeave, _onLibraryThread, _hold, _held,
                              _drop)
from vexosdk.errors cimport (__raiseFailure, VexoSdkInternalException,
                             VexoSdkInvalidOperationError, VexoSdkInvalidArgumentError,
                             VexoSdkNoMemoryException, VexoSdkPointerException,
                             VexoSdkAxiException)

from vexosdk import errors
import functools
import logging
import time
import traceback
import numpy as np

cdef extern from "Python.h":
    Py_ssize_t _refCount "Py_REFCNT"(PyObject* o)
    Py_ssize_t PY_SSIZE_T_MAX

# The mode field of the chip object (its bytes, terminator included).
cdef size_t _MODE_FIELD = 30

cdef str _RAW = "0:raw-data"
# Modes whose deliveries are not received buffers: the raw getter fails in them.
cdef frozenset _NOT_RECEIVED = frozenset([
    "0:tpx3-sorted-dd-toa-tot", "0:tpx3-binned-packets", "0:tpx3-binned-count-sums",
    "0:tpx3-binned-itot-sums"])

# The records of the library, packed (no gaps between fields).
globals()["toa_tot_struct"] = np.dtype([("address", "<u4"), ("tot", "<u4"), ("toa", "<u8")])
globals()["itot_event_struct"] = np.dtype([("address", "<u4"), ("itot", "<u4"), ("event", "<u8")])
globals()["binned_dd_toa_tot_struct"] = np.dtype([("address", "<u4"), ("count", "<u4"),
                                                  ("itot", "<u4")])
globals()["binning_metadata_struct"] = np.dtype([("offset", "<u4"), ("packet_count", "<u4")])

cdef object _UINT8 = np.dtype(np.uint8)
cdef object _UINT16 = np.dtype(np.uint16)
cdef object _UINT32 = np.dtype(np.uint32)
cdef object _UINT64 = np.dtype(np.uint64)
cdef object _TOA_TOT = globals()["toa_tot_struct"]
cdef object _ITOT_EVENT = globals()["itot_event_struct"]
cdef object _BINNED = globals()["binned_dd_toa_tot_struct"]
cdef object _BIN_DESCRIPTOR = globals()["binning_metadata_struct"]

cdef object _logger = logging.getLogger("vexosdk")


# The chip object's selected mode: the field read up to its first zero byte, never past it.
cdef str _selectedMode(__Chip chip):
    if chip is None:
        return ""
    cdef size_t length = 0
    while length < _MODE_FIELD and chip.__mode[length] != 0:
        length += 1
    return chip.__mode[:length].decode("utf-8", "strict")


# --- Registrations ----------------------------------------------------------------------------

cdef class _Registration:
    # What the registry holds for one data-callback registration.
    cdef readonly object func
    cdef readonly str modeKey
    cdef readonly bytes channel
    # Still the channel's registration in the library (not superseded, not removed).
    cdef public bint current
    # Deliveries and failures since the last end; the first failure's text.
    cdef readonly long deliveries
    cdef readonly long failures
    cdef readonly object firstFailure
    cdef readonly bint keptReported

    def __cinit__(self, func, str modeKey, bytes channel):
        self.func = func
        self.modeKey = modeKey
        self.channel = channel
        self.current = True
        self.deliveries = 0
        self.failures = 0
        self.firstFailure = None
        self.keptReported = False

    cdef tuple takeCounts(self):
        counts = (self.deliveries, self.failures, self.firstFailure)
        self.deliveries = 0
        self.failures = 0
        self.firstFailure = None
        return counts


def _unregister(_Context ctx, _Registration registration):
    # Removes the library's registration while it is still this one's; one that is gone
    # already is fine.
    if not registration.current:
        return
    registration.current = False
    if ctx is None or ctx.c_vexoCtx == NULL:
        return
    cdef vexo_ctx_t* handle = ctx.c_vexoCtx
    cdef const char* c_channel = registration.channel
    cdef int code
    with nogil:
        code = vexo_acq_set_data_callback(handle, c_channel, NULL, NULL)
    if code != -3:
        _checkCode(code, handle)


# --- The acquisition object -------------------------------------------------------------------

# The failure of a begin, abort or end: its text is read at once (another call may replace
# it), then the pause lets other threads run before the exception is raised.
cdef int _failAfterPause(int code, vexo_ctx_t* handle) except -1:
    if code >= 0:
        return 0
    cdef bytes text = <bytes>__getErrorMsg(handle)
    time.sleep(0.1)
    __raiseFailure(code, text)
    return 0


cdef class __Acquisition:
    """Acquisition object.
    Should not be used on its own, access it via :obj:`~vexosdk.vexo.Device`."""

    def __cinit__(self, _Context ctx, __Chip chip):
        self.__context = ctx
        self.__chip = chip
        self.__modeToCallback[b"0:tpx3-seq-toa-tot"] = seq_toatot_data_cb
        self.__modeToCallback[b"0:tpx3-seq-toa-tot-vec"] = seq_toatot_vec_data_cb
        self.__modeToCallback[b"0:tpx3-seq-itot-event"] = seq_eventitot_data_cb
        self.__modeToCallback[b"0:tpx3-seq-itot-event-vec"] = seq_eventitot_vec_data_cb
        self.__modeToCallback[b"0:tpx3-dd-toa-tot-vec"] = dd_toatot_vec_data_cb
        self.__modeToCallback[b"0:tpx3-dd-toa-tot"] = dd_toatot_data_cb
        self.__modeToCallback[b"0:tpx-medipix"] = tpx1_medipix_cb
        self.__modeToCallback[b"0:raw-data"] = raw_data_cb
        self.__modeToCallback[b"0:tpx3-sorted-dd-toa-tot"] = dd_toatot_data_cb
        self.__modeToCallback[b"0:tpx3-binned-packets"] = binned_packets_cb
        self.__modeToCallback[b"0:tpx3-binned-count-sums"] = binned_count_sums_cb
        self.__modeToCallback[b"0:tpx3-binned-itot-sums"] = binned_itot_sums_cb

    def __dealloc__(self):
        # The registrations' functions go with the object (and with them the registry's hold
        # on the context); a delivery that still carries one of their keys finds nothing.
        cdef size_t key
        for entry in self.__current:
            self.__retired.push_back(entry.second)
        for key in self.__retired:
            try:
                _drop(key)
            except BaseException:
                pass
        self.__retired.clear()
        self.__current.clear()

    def getChannelIds(self):
        """Retrieves identifiers of acquisition channels.

        Returns:
            list[str]: A list of str objects representing identifiers of acquistion channels.
        """
        return _listIds(self._Acquisition__getChannelCount, self._Acquisition__getChannelId)

    def _Acquisition__getChannelCount(self):
        return _callCount(self.__context, vexo_acq_ch_count)

    def _Acquisition__getChannelId(self, channelIdx):
        return _decodeText(_callIndexedText(self.__context, channelIdx, vexo_acq_ch_id))

    def begin(self, channelId):
        """Begins asynchronous acquisition.

        Refused when the channel's data function was registered for a mode whose deliveries
        differ from those of the mode selected now (register it again after selecting a mode),
        and inside a data or monitor callback.

        Args:
            channelId (str): Acquisition channel identifier.
        """
        cdef vexo_ctx_t* handle = _contextHandle(self.__context)
        cdef bytes encoded = _encodeArg(channelId)
        cdef const char* c_channel = encoded
        cdef string channel = encoded
        cdef int code
        if _onLibraryThread():
            raise VexoSdkInvalidOperationError(
                "An acquisition cannot begin inside a callback of the library")
        self._checkRegistrationReads(channel)
        with nogil:
            code = vexo_acq_begin(handle, c_channel)
        _failAfterPause(code, handle)
        found = self.__current.find(channel)
        if found != self.__current.end():
            self.__running[channel] = deref(found).second

    def abort(self, channelId):
        """Aborts acquisition.

        Allowed at any time, also inside a data callback and while :func:`~end` waits on
        another thread; :func:`~end` collects the acquisition afterwards.

        Args:
            channelId (str): Acquisition channel identifier.
        """
        cdef vexo_ctx_t* handle = _contextHandle(self.__context)
        cdef bytes encoded = _encodeArg(channelId)
        cdef const char* c_channel = encoded
        cdef int code
        with nogil:
            code = vexo_acq_abort(handle, c_channel)
        _failAfterPause(code, handle)

    def end(self, channelId):
        """Blocks until the asynchronous acquisition started by :func:`~begin` is finished.

        Logs one summary on the "vexosdk" logger when deliveries of the acquisition failed (the
        data function raised, or a delivery could not be read). Not possible inside a data
        callback, whose thread it would wait for: :func:`~abort` there, and end afterwards.

        Args:
            channelId (str): Acquisition channel identifier.
        """
        cdef vexo_ctx_t* handle = _contextHandle(self.__context)
        cdef bytes encoded = _encodeArg(channelId)
        cdef const char* c_channel = encoded
        cdef string channel = encoded
        cdef int code
        if _onLibraryThread():
            raise VexoSdkInvalidOperationError(
                "An acquisition cannot end inside a callback of the library, whose thread it "
                "would wait for; abort there and end after the callback returned")
        with nogil:
            code = vexo_acq_end(handle, c_channel)
        cdef bytes text = b""
        if code < 0:
            text = <bytes>__getErrorMsg(handle)
        # -1 comes after the library collected the acquisition (or when none had begun): no
        # callback of it runs any more.
        if code >= 0 or code == -1:
            self._ended(channel)
        if code < 0:
            time.sleep(0.1)
            __raiseFailure(code, text)

    cdef _ended(self, string channel):
        found = self.__running.find(channel)
        if found != self.__running.end():
            key = deref(found).second
            self.__running.erase(found)
            _summarise(_held(key))
        cdef vector[size_t] retired
        retired.swap(self.__retired)
        for key in retired:
            _drop(key)

    cdef _checkRegistrationReads(self, string channel):
        found = self.__current.find(channel)
        if found == self.__current.end():
            return
        registration = _held(deref(found).second)
        if registration is None:
            return
        selected = _selectedMode(self.__chip)
        if not self._reads((<_Registration>registration).modeKey, selected):
            raise VexoSdkInvalidOperationError(
                'The data callback of channel "%s" was registered for "%s" and cannot read the '
                'deliveries of the selected mode "%s"; register it again'
                % (channel.decode("utf-8", "replace"), (<_Registration>registration).modeKey,
                   selected))

    cdef bint _reads(self, str registered, str selected) except -1:
        cdef string selectedKey = selected.encode("utf-8")
        found = self.__modeToCallback.find(selectedKey)
        if found == self.__modeToCallback.end():
            return True  # a mode the module does not know: the library decides
        if registered == _RAW:
            return selected not in _NOT_RECEIVED
        cdef string registeredKey = registered.encode("utf-8")
        other = self.__modeToCallback.find(registeredKey)
        return other != self.__modeToCallback.end() and deref(other).second == deref(found).second

    def _Acquisition__setDataCallback(self, channelId, func, raw=False):
        """Sets acquisition data callback.

        Args:
            channelId (str): Acquisition channel identifier.
            func (AcqDataCallback): Acquisition data callback.
            raw (bool): True if raw data should be retrieved, False otherwise
        """
        cdef _Context ctx = self.__context
        cdef vexo_ctx_t* handle = _contextHandle(ctx)
        cdef bytes encoded = _encodeArg(channelId)
        cdef const char* c_channel = encoded
        cdef string channel = encoded
        if self.__chip is None:
            raise VexoSdkInvalidOperationError("The acquisition object has no chip object")
        mode = _selectedMode(self.__chip)
        if mode not in self.__chip.getModeIds():
            raise VexoSdkInvalidOperationError(mode + " is not supported!")
        modeKey = _RAW if raw is True else mode
        cdef string key = modeKey.encode("utf-8")
        found = self.__modeToCallback.find(key)
        if found == self.__modeToCallback.end():
            raise VexoSdkInvalidOperationError(mode + " has no data callback")
        cdef vexo_acq_data_func callback = deref(found).second
        registration = _Registration(func, modeKey, encoded)
        cdef size_t held = _hold(ctx, registration,
                                 functools.partial(_unregister, ctx, registration))
        cdef int code
        with nogil:
            code = vexo_acq_set_data_callback(handle, c_channel, callback, <void*>held)
        if code < 0:
            # A failed registration changes nothing.
            registration.current = False
            _drop(held)
            _checkCode(code, handle)
        previous = self.__current.find(channel)
        if previous != self.__current.end():
            old = _held(deref(previous).second)
            if old is not None:
                (<_Registration>old).current = False
            # An acquisition that began with it may still deliver to it until its end.
            self.__retired.push_back(deref(previous).second)
        self.__current[channel] = held

    def setDataCallback(self, channelId, func):
        """Sets processed acquisition data callback.

        ``func`` receives the delivery's arrays of the mode selected now (see the module's
        documentation). They view the library's memory and are valid only during the call;
        copy what you keep::

            kept = []
            acq.setDataCallback("1", lambda packets, meta: kept.append(packets.copy()))

        Args:
            channelId (str): Acquisition channel identifier.
            func (AcqDataCallback): Acquisition data callback.
        """
        self._Acquisition__setDataCallback(channelId, func, raw=False)

    def setRawDataCallback(self, channelId, func):
        """Sets raw acquisition data callback.

        ``func`` receives the received bytes as one uint8 array, which views the library's
        memory and is valid only during the call; copy what you keep::

            acq.setRawDataCallback("1", lambda data: chunks.append(data.copy()))

        Args:
            channelId (str): Acquisition channel identifier.
            func (AcqDataCallback): Raw acquisition data callback.
        """
        self._Acquisition__setDataCallback(channelId, func, raw=True)


cdef void _summarise(object registration):
    if registration is None:
        return
    deliveries, failures, first = (<_Registration>registration).takeCounts()
    if failures:
        _logger.error('%d of %d deliveries of acquisition channel "%s" failed and were '
                      'skipped; the first: %s', failures, deliveries,
                      (<_Registration>registration).channel.decode("utf-8", "replace"), first)


# --- Array views ------------------------------------------------------------------------------

cdef class _DeliveryMemory:
    # One buffer of a delivery as a writable byte buffer, without copying and without owning
    # it. The arrays made over it keep it alive; one still alive after the delivery's call is
    # a view kept past its validity.
    cdef char* data
    cdef Py_ssize_t length
    cdef Py_ssize_t shape[1]
    cdef Py_ssize_t strides[1]

    def __getbuffer__(self, Py_buffer* view, int flags):
        view.buf = self.data
        view.obj = self
        view.len = self.length
        view.readonly = 0
        view.itemsize = 1
        view.format = "B"
        view.ndim = 1
        self.shape[0] = self.length
        self.strides[0] = 1
        view.shape = self.shape
        view.strides = self.strides
        view.suboffsets = NULL
        view.internal = NULL

    def __releasebuffer__(self, Py_buffer* view):
        pass


cdef object _wrap(unsigned long long count, const void* cBuffer, object dtype,
                  Py_ssize_t itemsize, list views):
    if count == 0:
        return np.empty(0, dtype)
    if cBuffer == NULL:
        raise ValueError("The delivery reports %d elements at a null address" % count)
    if count > <unsigned long long>(PY_SSIZE_T_MAX // itemsize):
        raise OverflowError("The delivery reports %d elements of %d bytes" % (count, itemsize))
    cdef _DeliveryMemory memory = _DeliveryMemory.__new__(_DeliveryMemory)
    memory.data = <char*>cBuffer
    memory.length = <Py_ssize_t>count * itemsize
    views.append(memory)
    return np.frombuffer(memory, dtype)


cdef object wrapcBuffer8b(unsigned long long count, const void* cBuffer, list views):
    return _wrap(count, cBuffer, _UINT8, 1, views)

cdef object wrapcBuffer16b(unsigned long long count, const void* cBuffer, list views):
    return _wrap(count, cBuffer, _UINT16, 2, views)

cdef object wrapcBuffer32b(unsigned long long count, const void* cBuffer, list views):
    return _wrap(count, cBuffer, _UINT32, 4, views)

cdef object wrapcBuffer64b(unsigned long long count, const void* cBuffer, list views):
    return _wrap(count, cBuffer, _UINT64, 8, views)

cdef object wrapcBufferToaTotStruct(unsigned long long count, const void* cBuffer, list views):
    return _wrap(count, cBuffer, _TOA_TOT, sizeof(_c.toa_tot_struct), views)

cdef object wrapcBufferItotEventStruct(unsigned long long count, const void* cBuffer,
                                       list views):
    return _wrap(count, cBuffer, _ITOT_EVENT, sizeof(_c.itot_event_struct), views)

cdef object wrapcBufferBinnedDdToaTotStruct(unsigned long long count, const void* cBuffer,
                                            list views):
    return _wrap(count, cBuffer, _BINNED, sizeof(_c.binned_dd_toa_tot_struct), views)

cdef object wrapcBinDescriptors(unsigned long long count, const void* cBuffer, list views):
    return _wrap(count, cBuffer, _BIN_DESCRIPTOR, sizeof(_c.binning_metadata_struct), views)


# --- The data callbacks -----------------------------------------------------------------------

cdef enum _Kind:
    _SEQ_TOA_TOT
    _SEQ_TOA_TOT_VEC
    _SEQ_ITOT_EVENT
    _SEQ_ITOT_EVENT_VEC
    _DD_TOA_TOT
    _DD_TOA_TOT_VEC
    _BINNED_PACKETS
    _BINNED_COUNT_SUMS
    _BINNED_ITOT_SUMS
    _MEDIPIX
    _RAW_DATA

# What the getters of one delivery handed out; read without the interpreter lock. `code` is
# the first failing getter's code (the later getters are not called).
cdef struct _Reading:
    int code
    unsigned long long counts[4]
    void* data[4]
    unsigned long long shutterStart
    uint64_t tdcCounts[3]
    const uint64_t* tdcs[3]

cdef unsigned long long _FRAME_PIXELS = 65536


# The shutter time and the three TDC lists of the data-driven modes.
cdef int _readMetadata(vexo_acq_t* acq, _Reading* r) noexcept nogil:
    cdef int code = vexo_acq_meta_get_shutter_rising_time_ticks(acq, &r.shutterStart)
    cdef int tdc
    for tdc in range(3):
        if code >= 0:
            code = vexo_acq_meta_get_tdc_toas_count(acq, tdc, &r.tdcCounts[tdc])
        if code >= 0:
            code = vexo_acq_meta_get_tdc_toas(acq, tdc, &r.tdcs[tdc])
    return code


ctypedef int (*_CountGetter)(vexo_acq_t* acq, unsigned long long* count) nogil
ctypedef int (*_PointerGetter)(vexo_acq_t* acq, void* pointer) nogil


cdef int _hitCounters(vexo_acq_t* acq, void* pointer) noexcept nogil:
    return vexo_acq_tpx3_get_binned_hitcounters(acq, <uint64_t**>pointer)


cdef int _itotSums(vexo_acq_t* acq, void* pointer) noexcept nogil:
    return vexo_acq_tpx3_get_binned_itots(acq, <uint64_t**>pointer)


# Buffer i: its count, then its address (after a failure nothing more is called).
cdef inline int _buffer(int code, vexo_acq_t* acq, _CountGetter count, _PointerGetter pointer,
                        _Reading* r, int i) noexcept nogil:
    if code >= 0:
        code = count(acq, &r.counts[i])
    if code >= 0:
        code = pointer(acq, &r.data[i])
    return code


# Column i of a vector mode, as long as the vector length read first.
cdef inline int _column(int code, vexo_acq_t* acq, _PointerGetter getter, _Reading* r,
                        int i) noexcept nogil:
    if code < 0:
        return code
    r.counts[i] = r.counts[0]
    return getter(acq, &r.data[i])


# The getters of the kind's delivery, in the order of its arguments; the first failing code.
cdef int _read(_Kind kind, vexo_acq_t* acq, _Reading* r) noexcept nogil:
    cdef int code = 0
    if kind == _SEQ_TOA_TOT or kind == _SEQ_ITOT_EVENT or kind == _DD_TOA_TOT:
        code = _buffer(code, acq, vexo_acq_tpx3_get_packet_count, vexo_acq_tpx3_get_packets, r, 0)
    elif kind == _BINNED_PACKETS:
        code = _buffer(code, acq, vexo_acq_tpx3_get_packet_count, vexo_acq_tpx3_get_packets, r, 0)
        code = _buffer(code, acq, vexo_acq_meta_get_bin_descriptor_count,
                       vexo_acq_meta_get_bin_descriptors, r, 1)
        code = _buffer(code, acq, vexo_acq_tpx3_get_binned_hitcounters_count, _hitCounters, r, 2)
        code = _buffer(code, acq, vexo_acq_tpx3_get_binned_itots_count, _itotSums, r, 3)
    elif kind == _BINNED_COUNT_SUMS:
        code = _buffer(code, acq, vexo_acq_tpx3_get_binned_hitcounters_count, _hitCounters, r, 0)
    elif kind == _BINNED_ITOT_SUMS:
        code = _buffer(code, acq, vexo_acq_tpx3_get_binned_itots_count, _itotSums, r, 0)
    elif kind == _MEDIPIX:
        code = _buffer(code, acq, vexo_acq_tpx_get_frame_count, vexo_acq_tpx_get_frames, r, 0)
    elif kind == _RAW_DATA:
        code = vexo_acq_raw_get_data(acq, &r.data[0], &r.counts[0])
    else:
        code = _buffer(code, acq, vexo_acq_tpx3_get_vec_length,
                       vexo_acq_tpx3_get_pixel_address_vec, r, 0)
        if kind == _SEQ_ITOT_EVENT_VEC:
            code = _column(code, acq, vexo_acq_tpx3_get_event_vec, r, 1)
            code = _column(code, acq, vexo_acq_tpx3_get_itot_vec, r, 2)
        else:
            code = _column(code, acq, vexo_acq_tpx3_get_toa_vec, r, 1)
            code = _column(code, acq, vexo_acq_tpx3_get_tot_vec, r, 2)
    if code >= 0 and (kind == _DD_TOA_TOT or kind == _DD_TOA_TOT_VEC):
        code = _readMetadata(acq, r)
    return code


# One delivery: past the gate (closed at exit: then nothing touches the interpreter), the
# getters without the interpreter lock, then the Python part with it.
cdef inline void _receive(_Kind kind, vexo_acq_t* acq, void* key) noexcept nogil:
    cdef _Reading r
    if not _callbackEnter(True):
        return
    memset(&r, 0, sizeof(_Reading))
    r.code = _read(kind, acq, &r)
    _deliver(kind, acq, <size_t>key, &r)
    _callbackLeave(True)


cdef void seq_toatot_data_cb(vexo_acq_t* acq, void* key) noexcept nogil:
    _receive(_SEQ_TOA_TOT, acq, key)

cdef void seq_toatot_vec_data_cb(vexo_acq_t* acq, void* key) noexcept nogil:
    _receive(_SEQ_TOA_TOT_VEC, acq, key)

cdef void seq_eventitot_data_cb(vexo_acq_t* acq, void* key) noexcept nogil:
    _receive(_SEQ_ITOT_EVENT, acq, key)

cdef void seq_eventitot_vec_data_cb(vexo_acq_t* acq, void* key) noexcept nogil:
    _receive(_SEQ_ITOT_EVENT_VEC, acq, key)

cdef void dd_toatot_data_cb(vexo_acq_t* acq, void* key) noexcept nogil:
    _receive(_DD_TOA_TOT, acq, key)

cdef void dd_toatot_vec_data_cb(vexo_acq_t* acq, void* key) noexcept nogil:
    _receive(_DD_TOA_TOT_VEC, acq, key)

cdef void binned_packets_cb(vexo_acq_t* acq, void* key) noexcept nogil:
    _receive(_BINNED_PACKETS, acq, key)

cdef void binned_count_sums_cb(vexo_acq_t* acq, void* key) noexcept nogil:
    _receive(_BINNED_COUNT_SUMS, acq, key)

cdef void binned_itot_sums_cb(vexo_acq_t* acq, void* key) noexcept nogil:
    _receive(_BINNED_ITOT_SUMS, acq, key)

cdef void tpx1_medipix_cb(vexo_acq_t* acq, void* key) noexcept nogil:
    _receive(_MEDIPIX, acq, key)

cdef void raw_data_cb(vexo_acq_t* acq, void* key) noexcept nogil:
    _receive(_RAW_DATA, acq, key)


cdef dict _metadata(_Reading* r, list views):
    tdcs = []
    meta = {"shutterStart": r.shutterStart, "tdcs": tdcs}
    for tdc in range(3):
        tdcs.append(wrapcBuffer64b(r.tdcCounts[tdc], r.tdcs[tdc], views))
    return meta


# The user's function's arguments, in argument order.
cdef tuple _arguments(_Kind kind, _Reading* r, list views):
    if kind == _SEQ_TOA_TOT:
        return (wrapcBufferToaTotStruct(r.counts[0], r.data[0], views),)
    if kind == _SEQ_ITOT_EVENT:
        return (wrapcBufferItotEventStruct(r.counts[0], r.data[0], views),)
    if kind == _SEQ_TOA_TOT_VEC:
        return (wrapcBuffer32b(r.counts[0], r.data[0], views),
                wrapcBuffer32b(r.counts[1], r.data[1], views),
                wrapcBuffer16b(r.counts[2], r.data[2], views))
    if kind == _SEQ_ITOT_EVENT_VEC:
        return (wrapcBuffer32b(r.counts[0], r.data[0], views),
                wrapcBuffer16b(r.counts[1], r.data[1], views),
                wrapcBuffer16b(r.counts[2], r.data[2], views))
    if kind == _DD_TOA_TOT:
        packets = wrapcBufferToaTotStruct(r.counts[0], r.data[0], views)
        return (packets, _metadata(r, views))
    if kind == _DD_TOA_TOT_VEC:
        addresses = wrapcBuffer32b(r.counts[0], r.data[0], views)
        toas = wrapcBuffer64b(r.counts[1], r.data[1], views)
        tots = wrapcBuffer16b(r.counts[2], r.data[2], views)
        return (addresses, toas, tots, _metadata(r, views))
    if kind == _BINNED_PACKETS:
        return (wrapcBufferBinnedDdToaTotStruct(r.counts[0], r.data[0], views),
                wrapcBinDescriptors(r.counts[1], r.data[1], views),
                wrapcBuffer64b(r.counts[2], r.data[2], views),
                wrapcBuffer64b(r.counts[3], r.data[3], views))
    if kind == _BINNED_COUNT_SUMS or kind == _BINNED_ITOT_SUMS:
        return (wrapcBuffer64b(r.counts[0], r.data[0], views),)
    if kind == _MEDIPIX:
        if r.counts[0] > <unsigned long long>(PY_SSIZE_T_MAX // 2) // _FRAME_PIXELS:
            raise OverflowError("The delivery reports %d frames" % r.counts[0])
        return (wrapcBuffer16b(r.counts[0] * _FRAME_PIXELS, r.data[0], views),)
    return (wrapcBuffer8b(r.counts[0], r.data[0], views),)


cdef void _deliver(_Kind kind, vexo_acq_t* acq, size_t key, _Reading* r) noexcept with gil:
    cdef _Registration registration
    cdef list views = []
    try:
        found = _held(key)
        if found is None:
            return
        registration = <_Registration>found
        registration.deliveries += 1
    except BaseException:
        return
    try:
        if r.code < 0:
            __raiseFailure(r.code, __getErrorMsg(acq))
        arguments = _arguments(kind, r, views)
        registration.func(*arguments)
    except BaseException as failure:
        _noteFailure(registration, failure)
    arguments = None
    _noteKeptViews(registration, views)


cdef void _noteFailure(_Registration registration, object failure) noexcept:
    # Nothing may leave the callback, and nothing is printed per delivery: counted, and the
    # first one kept as text (a kept exception would keep the views of its frames alive).
    try:
        registration.failures += 1
        if registration.firstFailure is None:
            registration.firstFailure = "".join(traceback.format_exception(
                type(failure), failure, failure.__traceback__)).rstrip()
    except BaseException:
        pass


cdef void _noteKeptViews(_Registration registration, list views) noexcept:
    # The list holds one reference to each buffer; any other is an array (or a view of one)
    # that outlived the call.
    cdef Py_ssize_t i
    cdef PyObject* memory
    try:
        if registration.keptReported:
            return
        for i in range(len(views)):
            memory = <PyObject*>views[i]
            if _refCount(memory) > 1:
                registration.keptReported = True
                _logger.warning(
                    'The data function of acquisition channel "%s" kept an array past its call; '
                    'it views memory that the library reuses once the call returns. Keep a '
                    'copy instead (array.copy()). Reported once per registration.',
                    registration.channel.decode("utf-8", "replace"))
                return
    except BaseException:
        pass


# --- Test hooks -------------------------------------------------------------------------------

def _registrationOf(__Acquisition acquisition, channelId):
    """Test hook: the registration held for the channel (func, modeKey, failures ...), or None."""
    cdef string channel = _encodeArg(channelId)
    found = acquisition.__current.find(channel)
    if found == acquisition.__current.end():
        return None
    return _held(deref(found).second)


def _retiredCount(__Acquisition acquisition):
    """Test hook: superseded registrations still held until the next end."""
    return acquisition.__retired.size()


def _wrapForTest(kind, unsigned long long count, size_t address):
    """Test hook: the array that the wrapping function of `kind` ("8b", "16b", "32b", "64b",
    "toaTot", "itotEvent", "binned", "bins") makes of `count` elements at `address`."""
    cdef const void* p = <const void*>address
    cdef list views = []
    if kind == "8b":
        return wrapcBuffer8b(count, p, views)
    if kind == "16b":
        return wrapcBuffer16b(count, p, views)
    if kind == "32b":
        return wrapcBuffer32b(count, p, views)
    if kind == "64b":
        return wrapcBuffer64b(count, p, views)
    if kind == "toaTot":
        return wrapcBufferToaTotStruct(count, p, views)
    if kind == "itotEvent":
        return wrapcBufferItotEventStruct(count, p, views)
    if kind == "binned":
        return wrapcBufferBinnedDdToaTotStruct(count, p, views)
    if kind == "bins":
        return wrapcBinDescriptors(count, p, views)
    raise ValueError(kind)


def _timeDeliveries(str mode, unsigned long long count, size_t address, func, long repetitions):
    """Bench hook: seconds per delivery of `count` records at `address` in `mode`
    ("0:tpx3-seq-toa-tot" or "0:tpx3-dd-toa-tot", the latter with its metadata and empty TDC
    lists) to `func`, through the module's path from a thread without the interpreter lock:
    taking the lock, wrapping, the call, the kept-view check, releasing the lock."""
    cdef _Kind kind = _DD_TOA_TOT if mode == "0:tpx3-dd-toa-tot" else _SEQ_TOA_TOT
    cdef _Reading r
    cdef long i
    memset(&r, 0, sizeof(_Reading))
    r.counts[0] = count
    r.data[0] = <void*>address
    owner = _Context()
    cdef size_t key = _hold(owner, _Registration(func, mode, b"bench"), None)
    start = time.perf_counter()
    with nogil:
        for i in range(repetitions):
            _deliver(kind, NULL, key, &r)
    elapsed = time.perf_counter() - start
    _drop(key)
    return elapsed / repetitions


def _timeWrap(unsigned long long count, size_t address, long repetitions):
    """Bench hook: seconds per wrapping of `count` ToA/ToT records at `address`."""
    cdef long i
    cdef list views = []
    start = time.perf_counter()
    for i in range(repetitions):
        wrapcBufferToaTotStruct(count, <const void*>address, views)
        views.clear()
    return (time.perf_counter() - start) / repetitions

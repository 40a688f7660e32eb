# cython: language_level=3
from vexosdk.capi.trigger cimport *
from vexosdk.capi.device_context cimport vexo_ctx_t
from vexosdk.capi.handles cimport __getErrorMsg
from vexosdk.context cimport (_Context, _handle, _checkCode, _callCount, _callIndexText, _callId,
                              _listIds)
from vexosdk.errors cimport (__raiseFailure, VexoSdkInternalException,
                             VexoSdkInvalidOperationError, VexoSdkInvalidArgumentError,
                             VexoSdkNoMemoryException, VexoSdkPointerException,
                             VexoSdkAxiException)

from vexosdk import errors
import time


cdef class __Trigger:
    """Trigger object.
    Should not be used on its own, access it via :obj:`~vexosdk.vexo.Device`."""

    def __cinit__(self, _Context ctx):
        self.__context = ctx

    def getModeIds(self):
        """
        Retrieves trigger mode identifiers.

        Returns:
            list[str]: A list of str objects representing trigger mode identifiers.
        """
        return _listIds(self._Trigger__getModeCount, self._Trigger__getModeId)

    def _Trigger__getModeCount(self):
        return _callCount(self.__context, vexo_trigger_mode_count)

    def _Trigger__getModeId(self, modeIdx):
        return _callIndexText(self.__context, vexo_trigger_mode_id, modeIdx)

    def selectMode(self, modeId):
        """
        Selects trigger mode.

        Sets the shutter duration back to 0, so :func:`~setShutterDuration` follows.

        Args:
            modeId (str): Identifier of the selected trigger mode.
        """
        _callId(self.__context, vexo_trigger_mode_select, modeId)

    def setShutterDuration(self, duration):
        """
        Sets shutter duration in seconds.

        NaN, infinities, negative durations and durations the device cannot count are
        refused.

        Args:
            duration (float): shutter duration in seconds.
        """
        cdef float seconds = duration
        cdef vexo_ctx_t* handle = _handle(self.__context)
        cdef int code
        with nogil:
            code = vexo_trigger_set_shutter_duration(handle, seconds)
        _checkCode(code, handle)

    def trigger(self):
        """
        Pulls trigger.

        Needs "software-start-shutter-duration" selected and a begun acquisition; returns
        when the device has accepted the request, before the exposure's data arrive. A
        failure is raised after a pause of 10 ms.
        """
        cdef vexo_ctx_t* handle = _handle(self.__context)
        cdef bytes message
        cdef int code
        with nogil:
            code = vexo_trigger(handle)
        if code < 0:
            # The text is copied before the pause: any call on the context meanwhile replaces
            # it.
            message = __getErrorMsg(handle)
            time.sleep(0.01)
            __raiseFailure(code, message)

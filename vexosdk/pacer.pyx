# cython: language_level=3
"""External synchronisation: how the trigger output, the ready signals, the signal polarities
and the clock input and output are used."""
from vexosdk.capi.pacer cimport *
from vexosdk.context cimport _Context, _callCount, _callIndexText, _callId, _listIds
from vexosdk.errors cimport (VexoSdkInternalException, VexoSdkInvalidOperationError,
                             VexoSdkInvalidArgumentError, VexoSdkNoMemoryException,
                             VexoSdkPointerException, VexoSdkAxiException)

from vexosdk import errors


cdef class __Pacer:
    """External synchronization object.
    Should not be used on its own, access it via :obj:`~vexosdk.vexo.Device`."""

    def __cinit__(self, _Context ctx):
        self.__context = ctx

    def getOptionIds(self):
        """
        Retrieves external synchronization option identifiers.

        Returns:
            list[str]: A list of strings representing external synchronization option
            identifiers.
        """
        return _listIds(self._Pacer__getOptionCount, self._Pacer__getOptionId)

    def _Pacer__getOptionCount(self):
        return _callCount(self.__context, vexo_pacer_option_count)

    def _Pacer__getOptionId(self, optionIdx):
        return _callIndexText(self.__context, vexo_pacer_option_id, optionIdx)

    def selectOption(self, optionId):
        """
        Select external synchronization option.

        The clock options are refused while the detector is powered.

        Args:
            optionId (str): External synchronization option identifier.
        """
        _callId(self.__context, vexo_pacer_option_select, optionId)

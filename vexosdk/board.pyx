# cython: language_level=3
from vexosdk.capi.board cimport *
from vexosdk.capi.device_context cimport vexo_ctx_t
from vexosdk.context cimport (_Context, _handle, _callIndexText, _callId, _callIdFlag,
                              _listIds)
from vexosdk.errors cimport (VexoSdkInternalException, VexoSdkInvalidOperationError,
                             VexoSdkInvalidArgumentError, VexoSdkNoMemoryException,
                             VexoSdkPointerException, VexoSdkAxiException)

from vexosdk import errors


cdef class __Board:
    """Board object.
    Should not be used on its own, access it via :obj:`~vexosdk.vexo.Device`."""

    def __cinit__(self, _Context ctx):
        self.__context = ctx

    def getBoardIds(self):
        """
        Retrieves board identifiers.

        Returns:
            list[str]: A list of str objects representing board identifiers.
        """
        return _listIds(self._Board__getCount, self._Board__getId)

    def _Board__getCount(self):
        cdef vexo_ctx_t* handle = _handle(self.__context)
        cdef int count = 0
        cdef int code
        with nogil:
            code = vexo_board_count(handle, &count)
        if code < 0:
            # Reported by code and function name, without the context's text; looked up now,
            # so a replaced `errors` module is the one that reports.
            errors._throwVexoError(code, "getBoardCount")
        return count

    def _Board__getId(self, boardIdx):
        return _callIndexText(self.__context, vexo_board_id, boardIdx)

    def powerOn(self, boardId):
        """
        Powers the board on.

        Returns when the board's power-up sequence has finished.

        Args:
            boardId (str): Board identifier.
        """
        _callId(self.__context, vexo_board_power_on, boardId)

    def powerOff(self, boardId):
        """
        Powers the board off.

        Cannot be called before corresponding :func:`~powerOn`.

        Args:
            boardId (str): Board identifier.
        """
        _callId(self.__context, vexo_board_power_off, boardId)

    def isPowered(self, boardId):
        """
        Checks whether the board is powered.

        Args:
            boardId (str): Board identifier.

        Returns:
            bool: A bool value. True if the specified board is powered, False otherwise.
        """
        return _callIdFlag(self.__context, vexo_board_is_powered, boardId)

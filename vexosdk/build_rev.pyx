# cython: language_level=3
"""The version texts of the detector's programmable parts."""
from vexosdk.capi.buildrev cimport *
from vexosdk.context cimport (_Context, _encodeArg, _decodeText, _callCount, _callIndexText,
                              _callIdText)
from vexosdk.errors cimport (VexoSdkInternalException, VexoSdkInvalidOperationError,
                             VexoSdkInvalidArgumentError, VexoSdkNoMemoryException,
                             VexoSdkPointerException, VexoSdkAxiException)

from vexosdk import errors


cdef class __BuildRev:
    """BuildRev object.
    Should not be used on its own, access it via :obj:`~vexosdk.vexo.Device`."""

    def __cinit__(self, _Context ctx):
        self.__context = ctx

    def _BuildRev__getCount(self):
        return _callCount(self.__context, vexo_build_rev_count)

    def _BuildRev__getId(self, buildRevIdx):
        return _callIndexText(self.__context, vexo_build_rev_id, buildRevIdx)

    def get(self):
        """
        Retrieves HW identifiers and their corresponding versions.

        Returns:
            dict[str, str]: A dictionary of str keys (identifiers) and str values (versions),
            in the device's order ("USB", "FPGA"; or "USB", "BE", "FE").
        """
        count = self._BuildRev__getCount()
        versions = {}
        for i in range(count):
            buildRevId = self._BuildRev__getId(i)
            version = _callIdText(self.__context, vexo_build_rev_string, buildRevId)
            # The key is what the library was asked for: the id up to a NUL character.
            versions[_decodeText(_encodeArg(buildRevId))] = version
        return versions

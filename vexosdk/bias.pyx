# cython: language_level=3
"""The sensor's bias voltage supplies, in volts."""
from vexosdk.capi.bias cimport *
from vexosdk.context cimport (_Context, _callCount, _callIndexText, _callIdValue,
                              _callIdSetValue, _callIdRange, _listIds)
from vexosdk.errors cimport (VexoSdkInternalException, VexoSdkInvalidOperationError,
                             VexoSdkInvalidArgumentError, VexoSdkNoMemoryException,
                             VexoSdkPointerException, VexoSdkAxiException)

from vexosdk import errors
from typing import NamedTuple

exec('''
class BiasRange(NamedTuple):
    """Contains minimum and maximum bias values.

    Attributes:
        min (float): Minimum bias value.
        max (float): Maximum bias value.
    """
    min: float
    max: float
''', globals())


cdef class __Bias:
    """Bias object.
    Should not be used on its own, access it via :obj:`~vexosdk.vexo.Device`."""

    def __cinit__(self, _Context ctx):
        self.__context = ctx

    def getBiasIds(self):
        """
        Retrieves bias supply identifiers.

        Returns:
            list[str]: A list of str objects representing bias supply identifiers.
        """
        return _listIds(self._Bias__getSupplyCount, self._Bias__getSupplyId)

    def _Bias__getSupplyCount(self):
        return _callCount(self.__context, vexo_bias_supply_count)

    def _Bias__getSupplyId(self, biasIdx):
        return _callIndexText(self.__context, vexo_bias_supply_id, biasIdx)

    def getBias(self, biasId):
        """
        Retrieves bias value (in volts).

        This is the measured voltage of the supply; the value set with :func:`~setBias`
        cannot be read back.

        Args:
            biasId (str): Bias supply identifier.

        Returns:
            float: A float value representing bias voltage.
        """
        return _callIdValue(self.__context, vexo_bias_get, biasId)

    def setBias(self, biasId, volts):
        """
        Sets the bias value (in volts).

        NaN, infinities and values the supply cannot hold are refused.

        Args:
            biasId (str): Bias supply identifier.
            volts (float): Value to be set.
        """
        _callIdSetValue(self.__context, vexo_bias_set, biasId, volts)

    def getBiasRange(self, biasId):
        """
        Retrieves range of possible bias values (in volts).

        Args:
            biasId (str): Bias supply identifier.

        Returns:
            BiasRange: A :obj:`~BiasRange` object.
        """
        low, high = _callIdRange(self.__context, vexo_bias_range, biasId)
        return globals()["BiasRange"](low, high)

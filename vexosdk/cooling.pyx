# cython: language_level=3
"""The detector's cooling units: their set points, measured values, units and limits."""
from vexosdk.capi.cooling cimport *
from vexosdk.context cimport (_Context, _callCount, _callIndexText, _callIdText, _callIdValue,
                              _callIdSetValue, _callIdRange, _listIds)
from vexosdk.errors cimport (VexoSdkInternalException, VexoSdkInvalidOperationError,
                             VexoSdkInvalidArgumentError, VexoSdkNoMemoryException,
                             VexoSdkPointerException, VexoSdkAxiException)

from vexosdk import errors
from typing import NamedTuple

exec('''
class CoolingLimits(NamedTuple):
    """Contains minimum and maximum temperature of cooling unit.

    Attributes:
        min (float): Minimum temperature.
        max (float): Maximum temperature.
    """
    min: float
    max: float
''', globals())


cdef class __Cooling:
    """Cooling object.
    Should not be used on its own, access it via :obj:`~vexosdk.vexo.Device`."""

    def __cinit__(self, _Context ctx):
        self.__context = ctx

    def getIds(self):
        """
        Retrieves identifiers of cooling units.

        Returns:
            list[str]: A list of str objects representing cooling units identifiers.
        """
        return _listIds(self._Cooling__getCount, self._Cooling__getId)

    def _Cooling__getCount(self):
        return _callCount(self.__context, vexo_cooling_count)

    def _Cooling__getId(self, coolingIdx):
        return _callIndexText(self.__context, vexo_cooling_id, coolingIdx)

    def getValueUnit(self, coolingId):
        """
        Retrieves the temperature unit of the specified cooling unit.

        Args:
            coolingId (str): Cooling unit identifier.

        Returns:
            str: A str value representing the unit of temperature: "DegreeCelsius", or ""
            for a unit whose values are fractions of its full scale.
        """
        return _callIdText(self.__context, vexo_cooling_value_unit, coolingId)

    def getActualTemperature(self, coolingId):
        """
        Retrieves actual temperature of the specified cooling unit.

        The unit can be retrieved with :func:`~getValueUnit`.

        Args:
            coolingId (str): Cooling unit identifier.

        Returns:
            float: A float value representing temperature.
        """
        return _callIdValue(self.__context, vexo_cooling_get_actual, coolingId)

    def getDesiredTemperature(self, coolingId):
        """
        Retrieves desired temperature of the specified cooling unit.

        The unit can be retrieved with :func:`~getValueUnit`. A unit without a set point
        reports NaN.

        Args:
            coolingId (str): Cooling unit identifier.

        Returns:
            float: A float value representing temperature.
        """
        return _callIdValue(self.__context, vexo_cooling_get_desired, coolingId)

    def setDesiredTemperature(self, coolingId, temperature):
        """
        Sets desired temperature of the specified cooling unit.

        The unit can be retrieved with :func:`~getValueUnit`; the device keeps the value at
        its own resolution. NaN, infinities and values the device cannot hold are refused.

        Args:
            coolingId (str): Cooling unit identifier.
            temperature (float): Temperature to be set.
        """
        _callIdSetValue(self.__context, vexo_cooling_set_desired, coolingId, temperature)

    def getLimits(self, coolingId):
        """
        Retrieves temperature limits of the specified cooling unit.

        Args:
            coolingId (str): Cooling unit identifier.

        Returns:
            CoolingLimits: The lowest and highest set point, in the unit of
            :func:`~getValueUnit`.
        """
        low, high = _callIdRange(self.__context, vexo_cooling_limits, coolingId)
        return globals()["CoolingLimits"](low, high)

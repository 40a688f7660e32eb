# cython: language_level=3
"""The chips of the opened detector: identifiers, polarity, DACs, sense DACs, acquisition modes
and thresholds."""
from libc.float cimport FLT_MAX
from libc.math cimport fabs, isfinite
from libc.string cimport memcpy, memset

from vexosdk.capi.chip cimport *
from vexosdk.capi.device_context cimport vexo_ctx_t
from vexosdk.context cimport (_Context, _handle, _encodeArg, _checkCode, _callCount,
                              _callIndexText, _callId, _callIdFlag, _callIdValue, _callIdSetValue,
                              _callIdRange, _listIds)
from vexosdk.errors cimport (VexoSdkInternalException, VexoSdkInvalidOperationError,
                             VexoSdkInvalidArgumentError, VexoSdkNoMemoryException,
                             VexoSdkPointerException, VexoSdkAxiException)

from vexosdk import errors
from typing import NamedTuple
from enum import Enum

exec('''
class DacLimits(NamedTuple):
    """
    Contains minimum and maximum DAC values.

    Args:
        min (int): Minimum DAC value.
        max (int): Maximum DAC value.
    """
    min: "int"
    max: "int"


class ThresholdRange(NamedTuple):
    """
    Contains minimum, maximum and noise of threshold.

    Args:
        min (float): Minimum threshold.
        max (float): Maximum threshold.
        noise (float): Noise of threshold.
    """
    min: "float"
    max: "float"
    noise: "float"


class RawThresholdRange(NamedTuple):
    """
    Contains minimum and maximum raw threshold.

    Args:
        min (int): Minimum raw threshold.
        max (int): Maximum raw threshold.
    """
    min: "int"
    max: "int"


class ChipPolarity(Enum):
    """
    Contains polarity of a chip.
    """
    positive = 0
    negative = 1


class BinningParams(NamedTuple):
    """
    Contains binning parameters.
    """
    width: "int"
    height: "int"
    dwellTime: "int"
''', globals())


# The bytes of the mode field, terminator included: the acquisition module reads the field as a
# zero-terminated text, so an identifier must leave room for the terminator.
cdef size_t _MODE_FIELD = 30


# A mode identifier as the library takes it, refused when its text (up to the first NUL, where
# the library stops reading) would not fit the mode field with its terminator.
cdef bytes _encodeModeId(object modeId):
    cdef bytes encoded = _encodeArg(modeId)
    cdef Py_ssize_t length = encoded.find(b"\0")
    if length < 0:
        length = len(encoded)
    if <size_t>length >= _MODE_FIELD:
        raise ValueError("Acquisition mode identifier is longer than %d bytes"
                         % (_MODE_FIELD - 1))
    return encoded


# The identifier of a selection the library accepted, as the field's zero-terminated text.
cdef void _recordMode(__Chip chip, const char* encoded) noexcept:
    cdef size_t length = 0
    while length < _MODE_FIELD - 1 and encoded[length] != 0:
        length += 1
    memset(chip.__mode, 0, _MODE_FIELD)
    memcpy(chip.__mode, encoded, length)


def _selectedMode(__Chip chip):
    """The identifier of the chip object's last accepted mode selection ("" before any)."""
    cdef size_t length = 0
    while length < _MODE_FIELD and chip.__mode[length] != 0:
        length += 1
    return chip.__mode[:length].decode("utf-8", "strict")


cdef class __Chip:
    """
    Chip object.
    Should not be used on its own, access it via :obj:`~vexosdk.vexo.Device`.
    """

    def __cinit__(self, _Context ctx):
        # The mode field keeps the zero bytes of the allocation: no mode selected yet.
        self.__context = ctx

    def refresh(self):
        """
        Brings chips into their default state.
        This includes DAC and configuration matrix setup.
        """
        cdef vexo_ctx_t* handle = _handle(self.__context)
        cdef int code
        with nogil:
            code = vexo_chip_refresh(handle)
        _checkCode(code, handle)

    def getChipIds(self):
        """
        Retrieves chip identifiers.

        Returns:
            list[str]: A list of str objects representing chip identifiers.
        """
        return _listIds(self._Chip__getChipCount, self._Chip__getChipId)

    def _Chip__getChipCount(self):
        return _callCount(self.__context, vexo_chip_count)

    def _Chip__getChipId(self, chipIdx):
        return _callIndexText(self.__context, vexo_chip_id, chipIdx)

    def getPolarity(self, chipIdx):
        """
        Retrieves chip polarity.

        Args:
            chipIdx (int): Chip index.

        Returns:
            ChipPolarity: A ChipPolarity enum.
        """
        cdef int index = chipIdx
        cdef vexo_ctx_t* handle = _handle(self.__context)
        cdef vexo_chip_polarity_t polarity = positive_polarity
        cdef int code
        with nogil:
            code = vexo_chip_get_polarity(handle, index, &polarity)
        _checkCode(code, handle)
        return globals()["ChipPolarity"](<int>polarity)

    def setPolarity(self, chipIdx, chipPolarity):
        """
        Sets chip polarity.

        Args:
            chipIdx (int): Chip index.
            chipPolarity (ChipPolarity): Polarity to be set; a member of :obj:`~ChipPolarity`,
                anything else is refused with TypeError.
        """
        cdef int index = chipIdx
        polarities = globals()["ChipPolarity"]
        # Anything but a member would otherwise fall to the negative polarity unnoticed.
        if not isinstance(chipPolarity, polarities):
            raise TypeError("chipPolarity must be a ChipPolarity member, not %.200s"
                            % type(chipPolarity).__name__)
        cdef vexo_chip_polarity_t polarity = (
            positive_polarity if chipPolarity is polarities.positive else negative_polarity)
        cdef vexo_ctx_t* handle = _handle(self.__context)
        cdef int code
        with nogil:
            code = vexo_chip_set_polarity(handle, index, polarity)
        _checkCode(code, handle)

    def getSenseDacIds(self):
        """
        Retrieves sense DAC identifiers.

        Returns:
            list[str]: A list of str objects representing sense DAC identifiers.
        """
        return _listIds(self._Chip__getSenseDacCount, self._Chip__getSenseDacName)

    def _Chip__getSenseDacCount(self):
        return _callCount(self.__context, vexo_chip_sense_dac_count)

    def _Chip__getSenseDacName(self, senseDacIdx):
        return _callIndexText(self.__context, vexo_chip_sense_dac_name, senseDacIdx)

    def selectSenseDac(self, senseDacId):
        """
        Selects the specified sense DAC.

        Args:
            senseDacId (str): Sense DAC identifier.
        """
        _callId(self.__context, vexo_chip_sense_dac_sel, senseDacId)

    # --- Acquisition modes ---

    def getModeIds(self):
        """
        Retrieves acquisition mode identifiers.

        Returns:
            list[str]: A list of str objects representing acquisition mode identifiers.
        """
        return _listIds(self._Chip__getModeCount, self._Chip__getModeId)

    def _Chip__getModeCount(self):
        return _callCount(self.__context, vexo_chip_mode_count)

    def _Chip__getModeId(self, modeIdx):
        return _callIndexText(self.__context, vexo_chip_mode_id, modeIdx)

    def selectMode(self, modeId, modeParams=None):
        """
        Selects acquisition mode.

        The binned modes take their scan parameters as a :obj:`~BinningParams`; the other
        modes take none.

        Args:
            modeId (str): Acquisition mode identifier (at most 29 bytes as UTF-8).
            modeParams (BinningParams): Acquisition mode parameters, or None.
        """
        if modeParams is None:
            self._Chip__selectModeWithoutParams(modeId)
        else:
            self._Chip__selectModeWithParams(modeId, modeParams)

    def _Chip__selectModeWithoutParams(self, modeId):
        """
        Selects acquisition mode.

        Args:
            modeId (str): Acquisition mode identifier.
        """
        cdef bytes encoded = _encodeModeId(modeId)
        cdef const char* c_id = encoded
        cdef vexo_ctx_t* handle = _handle(self.__context)
        cdef int code
        with nogil:
            code = vexo_chip_mode_select(handle, c_id)
        _checkCode(code, handle)
        _recordMode(self, c_id)

    def _Chip__selectModeWithParams(self, modeId, modeParams):
        """
        Selects acquisition mode.

        Args:
            modeId (str): Acquisition mode identifier.
            modeParams (obj): Acquisition mode parameters.
        """
        cdef bytes encoded = _encodeModeId(modeId)
        cdef const char* c_id = encoded
        cdef scan_params params
        params.width_ = modeParams.width
        params.height_ = modeParams.height
        params.dwell_time_ = modeParams.dwellTime
        # A zero field would make a scan of no bins.
        if params.width_ == 0 or params.height_ == 0 or params.dwell_time_ == 0:
            raise ValueError("Binning width, height and dwellTime must not be 0, got %d, %d, %d"
                             % (params.width_, params.height_, params.dwell_time_))
        cdef vexo_ctx_t* handle = _handle(self.__context)
        cdef int code
        with nogil:
            code = vexo_chip_mode_select_ex(handle, c_id, &params)
        _checkCode(code, handle)
        _recordMode(self, c_id)

    # --- DACs ---

    def getDacIds(self):
        """
        Retrieves DAC identifiers.

        Returns:
            list[str]: A list of str objects representing DAC identifiers.
        """
        return _listIds(self._Chip__getDacCount, self._Chip__getDacName)

    def _Chip__getDacCount(self):
        return _callCount(self.__context, vexo_chip_dac_count)

    def _Chip__getDacName(self, dacIdx):
        return _callIndexText(self.__context, vexo_chip_dac_name, dacIdx)

    def getDacValue(self, dacId):
        """
        Retrieves value of the specified DAC.

        Args:
            dacId (str): DAC identifier.

        Returns:
            int: An int value representing the DAC value.
        """
        return _callIdValue(self.__context, vexo_chip_dac_value_get, dacId)

    def setDacValue(self, dacId, dacValue):
        """
        Sets value of the specified DAC.

        Args:
            dacId (str): DAC identifier.
            dacValue (int): Value to be set, within :meth:`getDacLimits`.
        """
        _callIdSetValue(self.__context, vexo_chip_dac_value_set, dacId, dacValue)

    def getDacLimits(self, dacId):
        """
        Retrieves DAC limits of the specified DAC.

        Args:
            dacId (str): DAC identifier.

        Returns:
            DacLimits: A :obj:`~DacLimits` object.
        """
        low, high = _callIdRange(self.__context, vexo_chip_dac_limits, dacId)
        return globals()["DacLimits"](low, high)

    # --- Thresholds ---

    def getThresholdIds(self):
        """
        Retrieves threshold identifiers.

        Returns:
            list[str]: A list of str objects representing threshold identifiers.
        """
        return _listIds(self._Chip__getThresholdCount, self._Chip__getThresholdId)

    def _Chip__getThresholdCount(self):
        return _callCount(self.__context, vexo_chip_threshold_count)

    def _Chip__getThresholdId(self, threshIdx):
        return _callIndexText(self.__context, vexo_chip_threshold_id, threshIdx)

    def isThresholdCalibrated(self, threshId):
        """
        Checks whether a specified threshold is calibrated.

        Args:
            threshId (str): Threshold identifier.

        Returns:
            bool: True when the threshold's energy can be read and set.
        """
        return _callIdFlag(self.__context, vexo_chip_threshold_is_calibrated, threshId)

    def getThreshold(self, threshId):
        """
        Retrieves value of the specified threshold (in keV).

        Args:
            threshId (str): Threshold identifier.

        Returns:
            float: A float value representing the threshold.
        """
        return _callIdValue(self.__context, vexo_chip_threshold_get, threshId)

    def setThreshold(self, threshId, threshValue):
        """
        Sets value of the specified threshold (in keV).

        NaN, infinities and values beyond single precision are refused with ValueError.

        Args:
            threshId (str): Threshold identifier.
            threshValue (float): Value to be set.
        """
        cdef bytes encoded = _encodeArg(threshId)
        cdef const char* c_id = encoded
        cdef double value = threshValue
        # Checked in double: narrowing a value outside single precision has no defined result.
        if not isfinite(value) or fabs(value) > FLT_MAX:
            raise ValueError("Threshold %r keV is not a finite single-precision value" % value)
        cdef float c_value = <float>value
        cdef vexo_ctx_t* handle = _handle(self.__context)
        cdef int code
        with nogil:
            code = vexo_chip_threshold_set(handle, c_id, c_value)
        _checkCode(code, handle)

    def getThresholdRange(self, threshId):
        """
        Retrieves threshold range of the specified threshold (in keV).

        Args:
            threshId (str): Threshold identifier.

        Returns:
            ThresholdRange: A :obj:`~ThresholdRange` object.
        """
        cdef bytes encoded = _encodeArg(threshId)
        cdef const char* c_id = encoded
        cdef vexo_ctx_t* handle = _handle(self.__context)
        cdef float low = 0
        cdef float high = 0
        cdef float noise = 0
        cdef int code
        with nogil:
            code = vexo_chip_threshold_range(handle, c_id, &low, &high, &noise)
        _checkCode(code, handle)
        return globals()["ThresholdRange"](<double>low, <double>high, <double>noise)

    def getRawThreshold(self, threshId):
        """
        Retrieves raw value of the specified threshold.

        Args:
            threshId (str): Threshold identifier.

        Returns:
            int: An int value representing the raw threshold.
        """
        return _callIdValue(self.__context, vexo_chip_threshold_raw_get, threshId)

    def setRawThreshold(self, threshId, threshValue):
        """
        Sets raw value of the specified threshold.

        Args:
            threshId (str): Threshold identifier.
            threshValue (int): Value to be set.
        """
        _callIdSetValue(self.__context, vexo_chip_threshold_raw_set, threshId, threshValue)

    def getRawThresholdRange(self, threshId):
        """
        Retrieves raw threshold range of the specified threshold.

        Args:
            threshId (str): Threshold identifier.

        Returns:
            RawThresholdRange: A :obj:`~RawThresholdRange` object.
        """
        low, high = _callIdRange(self.__context, vexo_chip_threshold_raw_range, threshId)
        return globals()["RawThresholdRange"](low, high)

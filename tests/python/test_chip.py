"""The chip object on both families: identifier lists, DACs as the emulated chip holds them,
sense DACs, polarity, acquisition modes with the remembered selection, thresholds, and the
refusals made before any call into the library."""
import copy
import ctypes
import math
import pickle

import pytest

from conftest import _open_emulated, _close_all
from test_trigger import Busy
from vexosdk import chip, context, errors, vexo

Chip = getattr(chip, "__Chip")

TPX3_MODES = ["0:tpx3-seq-toa-tot", "0:tpx3-seq-itot-event", "0:tpx3-dd-toa-tot",
              "0:tpx3-seq-toa-tot-vec", "0:tpx3-seq-itot-event-vec", "0:tpx3-dd-toa-tot-vec",
              "0:tpx3-sorted-dd-toa-tot", "0:tpx3-binned-packets", "0:tpx3-binned-count-sums",
              "0:tpx3-binned-itot-sums"]
BINNED = TPX3_MODES[7:]

# The chips' own codes of their DACs, by name (the Timepix3's selector codes, the Timepix's
# register codes): what the sense output is switched to.
TPX3_CODES = {"SenseOff": 0, "PreampOn": 1, "PreampOff": 2, "NCas": 3, "Ikrum": 4, "Fbk": 5,
              "THLFine": 6, "THLCoarse": 7, "DiscS1On": 8, "DiscS1Off": 9, "DiscS2On": 10,
              "DiscS2Off": 11, "PixelDac": 12, "TpBuffIn": 13, "TpBuffOut": 14, "TpCoarse": 15,
              "TpFine": 16, "CpPll": 17, "PllVCntrl": 18, "BandGapOutput": 28, "BandGapTemp": 29,
              "BiasDac": 30, "BiasDacCas": 31}
TPX_CODES = {"SenseOff": -1, "BiasDAC": 0, "THS": 1, "BiasLVDS": 2, "BuffAnalogA": 3,
             "BuffAnalogB": 4, "BiasOutStage": 5, "THL": 6, "Preamp": 7, "vbgOnChip": 8,
             "Hist": 9, "FBK": 10, "Disc": 11, "Vcas": 12, "GND": 13, "RefLVDS": 14, "IKrum": 15}

TPX3_DACS = [n for n in TPX3_CODES if n != "SenseOff" and TPX3_CODES[n] < 28]
TPX_DACS = ["IKrum", "Disc", "Preamp", "BuffAnalogA", "BuffAnalogB", "Hist", "THL", "Vcas", "FBK",
            "GND", "THS", "BiasLVDS", "RefLVDS"]
TPX_SENSE = ["SenseOff"] + TPX_DACS + ["BiasDAC", "BiasOutStage", "vbgOnChip"]

# Per family: what the chip lists, and the texts of its refusals.
FIRST = dict(
    chips=["E07-W0171"], dacs=TPX3_DACS, sense=list(TPX3_CODES), codes=TPX3_CODES,
    modes=TPX3_MODES, thresholds=["0"],
    index_texts={"_Chip__getDacName": "DAC index is out of range",
                 "_Chip__getSenseDacName": "Sense DAC index is out of range",
                 "_Chip__getModeId": "Acquisition mode out of range",
                 "_Chip__getThresholdId": "Threshold index is out of range"},
    dac_out_of_limits=(errors.VexoSdkInternalException,
                       "Firmware error 64: One or more parameters to a function are invalid."),
    unknown_threshold='Threshold "nope" is invalid')
SECOND = dict(
    chips=["A08-W0100"], dacs=TPX_DACS, sense=TPX_SENSE, codes=TPX_CODES,
    modes=["0:tpx-medipix"], thresholds=["0"],
    index_texts={"_Chip__getDacName": "DAC index is out of range",
                 "_Chip__getSenseDacName": "DAC index is out of range",
                 "_Chip__getModeId": None,
                 "_Chip__getThresholdId": "Threshold index is out of range"},
    dac_out_of_limits=(errors.VexoSdkInvalidArgumentError, "DAC value is out of range 0...{max}"),
    unknown_threshold="Threshold index is out of range")
FAMILIES = [(1, "", FIRST), (5, "", FIRST), (3, "", SECOND), (7, "", SECOND)]
FAMILY_IDS = ["type1", "type5", "type3", "type7"]


class ChipState:
    """What the emulated chip holds (emulator_c.h, the chip section)."""

    def __init__(self, emulator, index):
        lib = emulator._lib
        for name, args in (("dac", [ctypes.c_int, ctypes.c_char_p, ctypes.POINTER(ctypes.c_int32)]),
                           ("sense_dac", [ctypes.c_int, ctypes.POINTER(ctypes.c_int32)]),
                           ("polarity", [ctypes.POINTER(ctypes.c_int32)]),
                           ("operation_mode", [ctypes.c_char_p, ctypes.c_size_t])):
            getattr(lib, "vexo_emu_chip_" + name).argtypes = [ctypes.c_void_p, ctypes.c_int] + args
        lib.vexo_emu_chip_operation_mode.restype = ctypes.c_long
        self._lib, self._emu, self._index = lib, emulator._emu, index
        self.control_count = lambda: emulator.control_count(index)

    def _read(self, function, *args):
        value = ctypes.c_int32()
        if function(self._emu, self._index, *args, ctypes.byref(value)) < 0:
            raise RuntimeError(self._lib.vexo_emu_last_error().decode())
        return value.value

    def dac(self, dacId):
        chipIndex, name = dacId.split(":")
        return self._read(self._lib.vexo_emu_chip_dac, int(chipIndex), name.encode())

    def sense(self, chipIndex=0):
        return self._read(self._lib.vexo_emu_chip_sense_dac, chipIndex)

    def polarity(self):
        return self._read(self._lib.vexo_emu_chip_polarity)

    def operation_mode(self):
        name = ctypes.create_string_buffer(32)
        if self._lib.vexo_emu_chip_operation_mode(self._emu, self._index, name, 32) < 0:
            raise RuntimeError(self._lib.vexo_emu_last_error().decode())
        return name.value.decode()


@pytest.fixture(scope="module")
def shared(emulator):
    """One open detector per (type, profile) for the whole module: each attach takes a USB
    address of the session's emulator for good. get(type, profile) -> (device, emulator index,
    locator)."""
    devices, attached, cache = [], [], {}

    def attach(profile):
        index = emulator.attach(profile)
        attached.append(index)
        return index

    attach.emulator = emulator

    def get(device_type, profile):
        if (device_type, profile) not in cache:
            cache[device_type, profile] = _open_emulated(attach, devices, device_type, "C", profile)
        return cache[device_type, profile]

    yield get
    _close_all(devices)
    for index in attached:
        emulator.unplug(index)


@pytest.fixture
def opened(shared, emulator):
    """opened(device_type, profile="") -> (a new chip object on the detector's context, with the
    chips refreshed; ChipState)."""

    def open_(device_type, profile=""):
        device, index, _ = shared(device_type, profile)
        c = Chip(vexo._contextOf(device))
        c.refresh()
        return c, ChipState(emulator, index)

    return open_


def raises(kind, text, call, *args):
    with pytest.raises(kind) as caught:
        call(*args)
    if text is not None:
        assert caught.value.args == (text,), call
    return caught.value


# --- Identifiers and indices --------------------------------------------------------------


@pytest.mark.parametrize("device_type,profile,family", FAMILIES, ids=FAMILY_IDS)
def test_the_chip_lists_its_identifiers_in_the_librarys_order(opened, device_type, profile, family):
    c, _ = opened(device_type, profile)
    assert c.getChipIds() == family["chips"]
    assert c.getDacIds() == ["0:" + n for n in family["dacs"]]
    assert c.getSenseDacIds() == ["0:" + n for n in family["sense"]]
    assert c.getModeIds() == family["modes"]
    assert c.getThresholdIds() == family["thresholds"]


def test_four_timepix_chips_list_each_chips_dacs_and_thresholds(opened):
    c, state = opened(3, "chips=4")
    assert c.getChipIds() == ["A08-W0100", "B08-W0101", "C08-W0102", "D08-W0103"]
    assert c.getDacIds() == [f"{i}:{n}" for i in range(4) for n in TPX_DACS]
    assert c.getThresholdIds() == ["0", "1", "2", "3"]
    # Each chip's DAC and threshold land in that chip's register alone.
    for i in range(4):
        c.setDacValue(f"{i}:Vcas", 10 + i)
        c.setRawThreshold(str(i), 1000 + i)
    assert [state.dac(f"{i}:Vcas") for i in range(4)] == [10, 11, 12, 13]
    assert [state.dac(f"{i}:THL") for i in range(4)] == [1000, 1001, 1002, 1003]


@pytest.mark.parametrize("device_type,profile,family", FAMILIES, ids=FAMILY_IDS)
def test_an_index_past_a_list_is_the_librarys_range_error(opened, device_type, profile, family):
    c, _ = opened(device_type, profile)
    for method, text in family["index_texts"].items():
        raises(errors.VexoSdkInvalidArgumentError, text, getattr(c, method), 999)
        # Beyond the C int: refused before the call.
        raises(OverflowError, "value too large to convert to int", getattr(c, method), 2**31)


# --- DACs ---------------------------------------------------------------------------------


@pytest.mark.parametrize("device_type,profile,family", FAMILIES, ids=FAMILY_IDS)
def test_dac_values_within_the_limits_reach_the_chip_and_others_are_refused(
        opened, device_type, profile, family):
    c, state = opened(device_type, profile)
    kind, text = family["dac_out_of_limits"]
    for dacId in c.getDacIds():
        limits = c.getDacLimits(dacId)
        assert type(limits) is chip.DacLimits and limits.min == 0 and limits.max > 0
        assert type(limits.min) is int and type(limits.max) is int
        for value in (limits.max, limits.max // 3):
            c.setDacValue(dacId, value)
            assert (c.getDacValue(dacId), state.dac(dacId)) == (value, value), dacId
        # Inside the C int but outside the limits: the library decides, the chip keeps its code.
        for value in (limits.max + 1, -1):
            raises(kind, text.format(max=limits.max), c.setDacValue, dacId, value)
            assert state.dac(dacId) == limits.max // 3, dacId
    raises(OverflowError, "value too large to convert to int", c.setDacValue, c.getDacIds()[0],
           2**31)
    for call, args in ((c.getDacValue, ()), (c.setDacValue, (1,)), (c.getDacLimits, ())):
        raises(errors.VexoSdkInvalidArgumentError, 'DAC "nope" is invalid', call, "nope", *args)


@pytest.mark.parametrize("device_type,profile,family", FAMILIES, ids=FAMILY_IDS)
def test_each_sense_dac_routes_its_code_to_the_sense_output(opened, device_type, profile, family):
    c, state = opened(device_type, profile)
    # In reverse, so that "off" comes after a selection.
    for senseId in reversed(c.getSenseDacIds()):
        c.selectSenseDac(senseId)
        assert state.sense() == family["codes"][senseId.split(":")[1]], senseId
    raises(errors.VexoSdkInvalidArgumentError, 'DAC "nope" is invalid', c.selectSenseDac, "nope")


# --- Polarity -----------------------------------------------------------------------------

NOT_MEMBERS = [0, 1, None, "positive", True, 0.0]


@pytest.mark.parametrize("device_type", [1, 5])
def test_first_family_polarity_reaches_the_chip_and_only_members_are_taken(opened, device_type):
    c, state = opened(device_type)
    for polarity, code in ((chip.ChipPolarity.negative, 1), (chip.ChipPolarity.positive, 0),
                           (chip.ChipPolarity.negative, 1)):
        c.setPolarity(0, polarity)
        assert state.polarity() == code
        # The index is not the library's concern: the board has one polarity.
        assert c.getPolarity(0) is polarity and c.getPolarity(7) is polarity
    requests = state.control_count()
    for value in NOT_MEMBERS:
        raises(TypeError, None, c.setPolarity, 0, value)
    assert state.control_count() == requests
    assert state.polarity() == 1


@pytest.mark.parametrize("device_type", [3, 7])
def test_second_family_polarity_is_positive_and_fixed(opened, device_type):
    c, state = opened(device_type)
    assert c.getPolarity(0) is chip.ChipPolarity.positive
    for polarity in chip.ChipPolarity:
        raises(errors.VexoSdkInvalidOperationError, "Polarity on KOLP cannot be changed",
               c.setPolarity, 0, polarity)
    for value in NOT_MEMBERS:
        raises(TypeError, None, c.setPolarity, 0, value)


# --- Modes --------------------------------------------------------------------------------

# The operation-mode command each first-family mode gives the chip.
OPERATION = {"0:tpx3-seq-toa-tot": "OP_TOATOT_SEQ", "0:tpx3-seq-itot-event": "OP_ITOT_SEQ",
             "0:tpx3-seq-toa-tot-vec": "OP_TOATOT_SEQ", "0:tpx3-seq-itot-event-vec": "OP_ITOT_SEQ"}


@pytest.mark.parametrize("device_type", [1, 5])
def test_first_family_modes_reach_the_chip_and_are_remembered(opened, device_type):
    c, state = opened(device_type)
    assert chip._selectedMode(c) == ""
    for mode in reversed(TPX3_MODES):
        params = chip.BinningParams(256, 256, 1000) if mode in BINNED else None
        c.selectMode(mode, params)
        assert chip._selectedMode(c) == mode
        assert state.operation_mode() == OPERATION.get(mode, "OP_TOATOT_DD"), mode


# (mode, params, exception, text). Each is refused; the chip and the remembered mode keep the
# last accepted selection.
NOT_SUPPORTED = "Acquisition mode not supported"
FIRST_REFUSED = [
    ("0:tpx-medipix", None, errors.VexoSdkInternalException, NOT_SUPPORTED),
    ("0:tpx3-binned-packets", None, errors.VexoSdkInternalException, NOT_SUPPORTED),
    ("0:tpx3-dd-toa-tot", chip.BinningParams(1, 1, 1), errors.VexoSdkInternalException,
     NOT_SUPPORTED),
]
SECOND_REFUSED = [
    ("0:tpx3-dd-toa-tot", None, errors.VexoSdkInternalException,
     "Acquisition mode '0:tpx3-dd-toa-tot' is not supported"),
    ("0:tpx-medipix", chip.BinningParams(1, 1, 1), errors.VexoSdkInvalidOperationError,
     "The device doesn't support extended acquisition modes"),
]
LONG_ID = "0:tpx3-binned-count-sums-twice"   # 30 bytes
# Refused before the call, on either family.
BEFORE_THE_CALL = [
    ("0:tpx3-binned-packets", chip.BinningParams(0, 256, 1000), ValueError, None),
    ("0:tpx3-binned-packets", chip.BinningParams(256, 0, 1000), ValueError, None),
    ("0:tpx3-binned-packets", chip.BinningParams(256, 256, 0), ValueError, None),
    ("0:tpx3-binned-packets", chip.BinningParams(-1, 1, 1), OverflowError,
     "can't convert negative value to uint32_t"),
    ("0:tpx3-binned-packets", chip.BinningParams(1, 2**32, 1), OverflowError,
     "value too large to convert to uint32_t"),
    ("0:tpx3-binned-packets", chip.BinningParams(1, 1, -1), OverflowError,
     "can't convert negative value to uint64_t"),
    ("0:tpx3-binned-packets", chip.BinningParams(1, 1, 2**64), OverflowError, None),
    ("0:tpx3-binned-packets", (256, 256, 1000), AttributeError, None),
    (LONG_ID, None, ValueError, None),
    (LONG_ID, chip.BinningParams(1, 1, 1), ValueError, None),
    ("0:tpx3-dd-toa-tot" + "\u00e9" * 7, None, ValueError, None),   # 24 characters, 31 bytes
    (b"0:tpx3-dd-toa-tot", None, AttributeError, None),
]


@pytest.mark.parametrize("device_type,accepted,operation,refused", [
    (5, "0:tpx3-seq-itot-event", "OP_ITOT_SEQ", FIRST_REFUSED),
    (3, "0:tpx-medipix", None, SECOND_REFUSED),
], ids=["first", "second"])
def test_a_refused_selection_keeps_the_remembered_mode(opened, device_type, accepted, operation,
                                                       refused):
    c, state = opened(device_type)
    c.selectMode(accepted, None)
    for mode, params, kind, text in refused + BEFORE_THE_CALL:
        requests = state.control_count()
        raises(kind, text, c.selectMode, mode, params)
        assert chip._selectedMode(c) == accepted, (mode, params)
        if operation is not None:
            assert state.operation_mode() == operation
        if (mode, params, kind, text) in BEFORE_THE_CALL:
            assert state.control_count() == requests, (mode, params)


def test_an_identifier_up_to_its_first_nul_is_what_is_selected_and_remembered(opened):
    c, _ = opened(5)
    # The library reads up to the NUL; the rest, however long, is not part of the identifier.
    c.selectMode("0:tpx3-dd-toa-tot\0" + "x" * 40)
    assert chip._selectedMode(c) == "0:tpx3-dd-toa-tot"


def test_modes_are_remembered_per_chip_object_across_refresh_and_reopen(shared):
    device, _, locator = shared(5, "")
    c = Chip(vexo._contextOf(device))
    c.selectMode("0:tpx3-sorted-dd-toa-tot")
    c.refresh()
    device.close()
    device.open(locator)
    assert chip._selectedMode(c) == "0:tpx3-sorted-dd-toa-tot"
    # Another object on the same context keeps its own.
    assert chip._selectedMode(Chip(vexo._contextOf(device))) == ""


# --- Thresholds ---------------------------------------------------------------------------

NOT_CALIBRATED = "Threshold is not calibrated"
NOT_FLOAT32 = [math.nan, math.inf, -math.inf, 3.5e38, -3.5e38, 10**40]


@pytest.mark.parametrize("device_type,profile,family", FAMILIES, ids=FAMILY_IDS)
def test_thresholds_without_calibration(opened, device_type, profile, family):
    c, state = opened(device_type, profile)
    (threshold,) = c.getThresholdIds()
    assert c.isThresholdCalibrated(threshold) is False
    for call, args in ((c.getThreshold, ()), (c.setThreshold, (10,)),
                       (c.getThresholdRange, ())):
        raises(errors.VexoSdkInvalidOperationError, NOT_CALIBRATED, call, threshold, *args)
    # Values that are no single-precision number never reach the library's conversion.
    for value in NOT_FLOAT32:
        raises(ValueError, None, c.setThreshold, threshold, value)
    raises(TypeError, None, c.setThreshold, threshold, "10")
    # Raw codes: within the range they are taken and read back, outside refused.
    limits = c.getRawThresholdRange(threshold)
    assert type(limits) is chip.RawThresholdRange and type(limits.min) is int
    for value in (limits.max, limits.min, limits.max // 2):
        c.setRawThreshold(threshold, value)
        assert c.getRawThreshold(threshold) == value
    for value in (limits.max + 1, limits.min - 1):
        raises(errors.VexoSdkInvalidArgumentError, None, c.setRawThreshold, threshold, value)
    assert c.getRawThreshold(threshold) == limits.max // 2
    raises(OverflowError, "value too large to convert to int", c.setRawThreshold, threshold,
           2**31)
    for call in (c.getRawThreshold, c.getRawThresholdRange):
        raises(errors.VexoSdkInvalidArgumentError, family["unknown_threshold"], call, "nope")


def test_a_second_family_raw_threshold_is_the_chips_thl_code(opened):
    c, state = opened(3)
    for value in (0, 5000, 16383):
        c.setRawThreshold("0", value)
        assert state.dac("0:THL") == value


def test_a_first_family_raw_threshold_is_held_in_the_chips_thl_dacs(opened):
    c, state = opened(5)
    for value in (0, 100, 2911):
        c.setRawThreshold("0", value)
        assert c.getRawThreshold("0") == value
        # What the chip holds is what the library reports of the two DACs.
        for dac in ("0:THLFine", "0:THLCoarse"):
            assert state.dac(dac) == c.getDacValue(dac)


def test_a_failure_reports_its_own_text_while_another_thread_fails_otherwise(opened):
    c, _ = opened(5)
    # The other thread's failures on the same context leave a text of their own each time.
    other = lambda: raises(errors.VexoSdkInvalidOperationError, NOT_CALIBRATED, c.getThreshold, "0")
    with Busy(other) as busy:
        for _ in range(50):
            raises(errors.VexoSdkInternalException, NOT_SUPPORTED, c.selectMode, "0:tpx-medipix")
            raises(errors.VexoSdkInvalidArgumentError, 'DAC "nope" is invalid', c.getDacValue,
                   "nope")
    assert busy.count > 0


# --- Without a device, and the module's types ---------------------------------------------

CALLS = [("refresh", ()), ("getChipIds", ()), ("_Chip__getChipCount", ()),
         ("_Chip__getChipId", (0,)), ("getPolarity", (0,)),
         ("setPolarity", (0, chip.ChipPolarity.positive)), ("getSenseDacIds", ()),
         ("_Chip__getSenseDacCount", ()), ("_Chip__getSenseDacName", (0,)),
         ("selectSenseDac", ("0:THL",)), ("getModeIds", ()), ("_Chip__getModeCount", ()),
         ("_Chip__getModeId", (0,)), ("selectMode", ("0:tpx3-dd-toa-tot",)),
         ("selectMode", ("0:tpx3-binned-packets", chip.BinningParams(1, 1, 1))),
         ("getDacIds", ()), ("_Chip__getDacCount", ()), ("_Chip__getDacName", (0,)),
         ("getDacValue", ("0:THL",)), ("setDacValue", ("0:THL", 1)), ("getDacLimits", ("0:THL",)),
         ("getThresholdIds", ()), ("_Chip__getThresholdCount", ()),
         ("_Chip__getThresholdId", (0,)), ("isThresholdCalibrated", ("0",)),
         ("getThreshold", ("0",)), ("setThreshold", ("0", 1.0)), ("getThresholdRange", ("0",)),
         ("getRawThreshold", ("0",)), ("setRawThreshold", ("0", 1)),
         ("getRawThresholdRange", ("0",))]


def test_without_a_device_every_call_is_refused_and_no_mode_is_remembered():
    device = vexo.Device()
    for name, args in CALLS:
        raises(errors.VexoSdkInvalidOperationError, "Context is not valid",
               getattr(device.chip, name), *args)
    unbound = Chip(None)
    for name, args in CALLS:
        raises(errors.VexoSdkPointerException, None, getattr(unbound, name), *args)
    assert chip._selectedMode(device.chip) == "" and chip._selectedMode(unbound) == ""
    device.finalize()


def test_refusals_come_before_the_context_is_asked():
    # With no device the library would answer "Context is not valid": these never get there.
    c = vexo.Device().chip
    for call, args, kind in (
            (c.setPolarity, (0, 0), TypeError),
            (c.setThreshold, ("0", math.nan), ValueError),
            (c.selectMode, ("0:tpx3-binned-packets", chip.BinningParams(0, 1, 1)), ValueError),
            (c.selectMode, (LONG_ID,), ValueError)):
        raises(kind, None, call, *args)


def test_selection_goes_through_the_instances_private_methods():
    calls = []

    class Recording(Chip):
        def _Chip__selectModeWithoutParams(self, modeId):
            calls.append(("plain", modeId))

        def _Chip__selectModeWithParams(self, modeId, modeParams):
            calls.append(("binned", modeId, modeParams))

    spy = Recording(None)
    params = chip.BinningParams(2, 3, 4)
    assert spy.selectMode("a") is None
    spy.selectMode("b", None)
    spy.selectMode("c", params)
    assert calls == [("plain", "a"), ("plain", "b"), ("binned", "c", params)]


def test_binning_fields_are_read_in_order_from_any_object(opened):
    c, _ = opened(5)
    read = []

    class Params:
        def __getattr__(self, name):
            read.append(name)
            if name == "dwellTime":
                raise AttributeError(name)
            return 8

    with pytest.raises(AttributeError):
        c.selectMode("0:tpx3-binned-packets", Params())
    assert read == ["width", "height", "dwellTime"]

    class Duck:
        width, height, dwellTime = 16, 16, 1000

    c.selectMode("0:tpx3-binned-count-sums", Duck())
    assert chip._selectedMode(c) == "0:tpx3-binned-count-sums"


def test_module_types():
    assert [m.value for m in chip.ChipPolarity] == [0, 1]
    assert chip.ChipPolarity(0) is chip.ChipPolarity.positive
    assert chip.ChipPolarity.positive != 0 and chip.ChipPolarity.negative != 1
    for kind, fields, annotation in ((chip.DacLimits, ("min", "max"), "int"),
                                     (chip.ThresholdRange, ("min", "max", "noise"), "float"),
                                     (chip.RawThresholdRange, ("min", "max"), "int"),
                                     (chip.BinningParams, ("width", "height", "dwellTime"), "int")):
        assert kind._fields == fields and kind.__module__ == "vexosdk.chip"
        # Written as strings; typing keeps them as forward references.
        assert {k: getattr(v, "__forward_arg__", v) for k, v in kind.__annotations__.items()} \
            == {f: annotation for f in fields}
        assert kind(*range(len(fields))) == kind(**dict(zip(fields, range(len(fields)))))
        with pytest.raises(TypeError):
            kind(*range(len(fields) - 1))
    assert chip.ChipPolarity.__module__ == "vexosdk.chip"


def test_construction_attribute_and_pickling():
    ctx = context._Context()
    assert isinstance(Chip(ctx), Chip) and isinstance(Chip(ctx=ctx), Chip)
    for args in [(), (ctx, ctx), (1,)]:
        with pytest.raises(TypeError):
            Chip(*args)
    device = vexo.Device()
    assert type(device.chip) is Chip
    assert Chip.__doc__.splitlines()[1:3] == [
        "    Chip object.",
        "    Should not be used on its own, access it via :obj:`~vexosdk.vexo.Device`."]
    for copier in (pickle.dumps, copy.copy, copy.deepcopy):
        with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
            copier(device.chip)
    del device.chip
    assert device.chip is None
    device.finalize()

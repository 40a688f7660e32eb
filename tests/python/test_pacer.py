"""External synchronisation over an emulated detector of each type: the 16 options of the
first family's revision 3 boards, each seen on the device, and the refusals."""
import pytest

from conftest import DEVICE_TYPES
from vexosdk import errors

OFFERED = (2, 4, 5, 6)

# option -> what the device sees: ("command", name) invoked once more, ("bit", state, bit,
# value), or ("clock", block command) with MAIN_CLK at 1 afterwards.
OPTIONS = [
    ("trigger-out:no", ("command", "TRIG_O_DISABLE")),
    ("trigger-out:level", ("command", "TRIG_O_LEVEL")),
    ("trigger-out:edge", ("command", "TRIG_O_EDGE")),
    ("trigger-out:1pulse", ("command", "TRIG_O_1PULSE")),
    ("ready-in:no", ("bit", "READY_IO_EN", 0, 0)),
    ("ready-in:yes", ("bit", "READY_IO_EN", 0, 1)),
    ("ready-out:no", ("bit", "READY_IO_EN", 1, 0)),
    ("ready-out:yes", ("bit", "READY_IO_EN", 1, 1)),
    ("input-polarity:active-high", ("bit", "SYNC_IO_ACT_LOW", 0, 0)),
    ("input-polarity:active-low", ("bit", "SYNC_IO_ACT_LOW", 0, 1)),
    ("output-polarity:active-high", ("bit", "SYNC_IO_ACT_LOW", 1, 0)),
    ("output-polarity:active-low", ("bit", "SYNC_IO_ACT_LOW", 1, 1)),
    ("clock-output:no", ("clock", "MAIN_CLK_SETUP")),
    ("clock-output:yes", ("clock", "MAIN_CLK_SETUP")),
    ("clock-input:internal-200-mhz", ("clock", "MAIN_CLK_SETUP")),
    ("clock-input:external-40-mhz", ("clock", "MAIN_CLK_SETUP")),
]
OUT_OF_RANGE = "External sync option out of range"


@pytest.mark.parametrize("device_type", [t for t in DEVICE_TYPES if t not in OFFERED])
def test_types_without_external_synchronisation(open_detector, device_type):
    p = open_detector(device_type).device.pacer
    for call in (p.getOptionIds, p._Pacer__getOptionCount, lambda: p._Pacer__getOptionId(0),
                 lambda: p.selectOption("trigger-out:no")):
        with pytest.raises(errors.VexoSdkInvalidOperationError) as caught:
            call()
        assert caught.value.args == ("Cannot query interface",)


@pytest.mark.parametrize("device_type", OFFERED)
def test_every_option_is_listed_selectable_and_seen_on_the_device(open_detector, device_type):
    opened = open_detector(device_type)
    p = opened.device.pacer
    emu, index = opened.emulator, opened.index
    assert p.getOptionIds() == [option for option, _ in OPTIONS]
    for option, effect in OPTIONS:
        kind = effect[0]
        if kind in ("command", "clock"):
            before = emu.command_count(index, effect[1])
        assert p.selectOption(optionId=option) is None
        if kind == "command":
            assert emu.command_count(index, effect[1]) == before + 1, option
        elif kind == "bit":
            _, state, bit, value = effect
            assert (emu.get_state(index, state) >> bit) & 1 == value, option
        else:
            assert emu.command_count(index, "MAIN_CLK_SETUP") == before + 1, option
            assert emu.get_state(index, "MAIN_CLK") == 1, option


@pytest.mark.parametrize("device_type", OFFERED)
def test_refusals(open_detector, device_type):
    opened = open_detector(device_type)
    p = opened.device.pacer
    assert p._Pacer__getOptionId(1.5) == "trigger-out:level"
    assert p._Pacer__getOptionId(optionIdx=15) == "clock-input:external-40-mhz"
    for index in (-1, 16):
        with pytest.raises(errors.VexoSdkInvalidArgumentError) as caught:
            p._Pacer__getOptionId(index)
        assert caught.value.args == (OUT_OF_RANGE,)
    for option in ("trigger-out", "TRIGGER-OUT:NO", "clock-input:external-40-MHz"):
        with pytest.raises(errors.VexoSdkInvalidArgumentError) as caught:
            p.selectOption(option)
        assert caught.value.args == (OUT_OF_RANGE,)
    with pytest.raises(AttributeError):
        p.selectOption(b"trigger-out:no")
    # The clock input cannot change while the detector is powered; nothing reaches the clock.
    opened.emulator.set_state(opened.index, "DETECTOR_EN", 1)
    before = opened.emulator.command_count(opened.index, "MAIN_CLK_SETUP")
    for option in ("clock-input:internal-200-mhz", "clock-input:external-40-mhz"):
        with pytest.raises(errors.VexoSdkInternalException) as caught:
            p.selectOption(option)
        assert caught.value.args == ("Clock cannot be changed when detector is powered",)
    assert opened.emulator.command_count(opened.index, "MAIN_CLK_SETUP") == before

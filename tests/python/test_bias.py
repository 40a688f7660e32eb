"""Bias over an emulated detector of each type: the one supply "0", the set point as the device
receives it, the measured voltage from the device's ADC, the range, refused ids and values."""
import math

import pytest

from conftest import DEVICE_TYPES, SECOND_FAMILY
from vexosdk import bias, errors

REVISION_3 = (2, 4, 5, 6)


@pytest.mark.parametrize("device_type", DEVICE_TYPES)
def test_the_one_supply_and_its_range(open_detector, device_type):
    b = open_detector(device_type).device.bias
    assert b.getBiasIds() == ["0"]
    assert b._Bias__getSupplyCount() == 1
    for index in (1, -1, 1.5):
        with pytest.raises(errors.VexoSdkInvalidArgumentError) as caught:
            b._Bias__getSupplyId(index)
        assert caught.value.args == ("Bias id out of range",)
    limits = b.getBiasRange(biasId="0")
    assert type(limits) is bias.BiasRange
    low, high = limits
    assert type(low) is float and type(high) is float
    if device_type != 1:
        assert low <= high
        # The library sees the id up to a NUL character.
        assert b.getBiasRange("0\0tail") == limits
        # Type 1 ignores the id; the others know only "0".
        for call in (b.getBias, b.getBiasRange, lambda i: b.setBias(i, 1.0)):
            with pytest.raises(errors.VexoSdkInvalidArgumentError) as caught:
                call("1")
            assert caught.value.args == ("Bias id out of range",)


def test_an_unconfigured_type_1_bias_reads_0_and_sets_nothing(open_detector):
    b = open_detector(1).device.bias
    assert b.getBias("0") == 0.0
    assert b.setBias("0", 5.0) is None
    assert b.getBias("0") == 0.0


def set_point(opened):
    """The bias set point the device holds."""
    if opened.type in SECOND_FAMILY:
        return opened.emulator.kolp_get_bias(opened.index)
    return opened.emulator.get_state(opened.index, "BIAS")


@pytest.mark.parametrize("device_type", REVISION_3 + SECOND_FAMILY)
def test_the_set_point_reaches_the_device_and_the_measurement_comes_back(open_detector,
                                                                         device_type):
    opened = open_detector(device_type)
    b = opened.device.bias
    emu, index = opened.emulator, opened.index
    if device_type in SECOND_FAMILY:
        emu.kolp_set_bias_range(index, 0.0, 200.0)
        assert b.setBias("0", volts=12.5) is None
        assert set_point(opened) == 12.5
    else:
        # Whole volts on the first family's revision 3 boards, cut toward zero, within the
        # state's limits.
        low, high = b.getBiasRange("0")
        middle = int((low + high) / 2)
        fraction = 0.7 if middle >= 0 else -0.7
        assert b.setBias("0", volts=middle + fraction) is None
        assert set_point(opened) == middle
        assert b.setBias("0", int(high)) is None
        assert set_point(opened) == int(high)
    # The measured voltage, not the set point (the front end is not powered).
    emu.set_adc(index, "U_BIAS", 7.5)
    measured = b.getBias("0")
    assert type(measured) is float
    assert measured == 7.5

    before = set_point(opened)
    # No float (1e39 becomes infinite on the way in) is refused before anything is sent.
    for value in (math.nan, math.inf, -math.inf, 1e39):
        with pytest.raises(errors.VexoSdkInvalidArgumentError):
            b.setBias("0", value)
        assert set_point(opened) == before, value
    # A float too big for the whole volts of the first family is refused the same way; the
    # second family takes the float as it is and the device refuses it by its own range.
    for value, side in ((3e38, "above"), (-3e38, "below")):
        if device_type in SECOND_FAMILY:
            with pytest.raises(errors.VexoSdkInternalException,
                               match=f"Requested bias value is {side} valid range"):
                b.setBias("0", value)
        else:
            with pytest.raises(errors.VexoSdkInvalidArgumentError):
                b.setBias("0", value)
        assert set_point(opened) == before, value

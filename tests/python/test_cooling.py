"""Cooling over an emulated detector of each type: ids and units, set points at the device's
resolution, measured values, limits, refused ids and non-finite set points."""
import math

import pytest

from conftest import DEVICE_TYPES, FIRST_FAMILY
from vexosdk import cooling, errors

UNITS = {1: None}
for t in (2, 4, 5, 6):
    UNITS[t] = {"PELTIER": "DegreeCelsius"}
for t in (3, 7, 8):
    UNITS[t] = {"PELT1": "DegreeCelsius", "PELT2": ""}


@pytest.mark.parametrize("device_type", DEVICE_TYPES)
def test_ids_units_and_limits(open_detector, device_type):
    c = open_detector(device_type).device.cooling
    if UNITS[device_type] is None:
        for call in (c.getIds, c._Cooling__getCount, lambda: c._Cooling__getId(0),
                     lambda: c.getLimits("PELTIER")):
            with pytest.raises(errors.VexoSdkInvalidOperationError) as caught:
                call()
            assert caught.value.args == ("Cannot query interface",)
        return
    units = UNITS[device_type]
    assert c.getIds() == list(units)
    for cooling_id, unit in units.items():
        assert c.getValueUnit(coolingId=cooling_id) == unit
        limits = c.getLimits(cooling_id)
        assert type(limits) is cooling.CoolingLimits
        low, high = limits
        assert type(low) is float and type(high) is float
        assert low <= high
    with pytest.raises(errors.VexoSdkInvalidArgumentError) as caught:
        c._Cooling__getId(len(units))
    assert caught.value.args == ("Cooling index is out of range",)
    for call in (c.getValueUnit, c.getActualTemperature, c.getDesiredTemperature, c.getLimits,
                 lambda i: c.setDesiredTemperature(i, 20.0)):
        for bad in ("PELT3", "peltier", ""):
            with pytest.raises(errors.VexoSdkInvalidArgumentError) as caught:
                call(bad)
            assert caught.value.args == ("Cooling id is invalid",)


# (id, set point, device state, read back)
SET_POINTS = [
    ("PELTIER", 24.96, 25, 25.0), ("PELTIER", -0.7, 0, math.nan), ("PELTIER", 30, 30, 30.0),
    ("PELT1", 24.96, 250, 25.0), ("PELT1", 18.04, 180, 18.0),
    ("PELT2", 1.0, 127, 1.0), ("PELT2", -1.0, -128, -1.0), ("PELT2", 0.5, 63, 63 / 127),
]


@pytest.mark.parametrize("device_type", [t for t in DEVICE_TYPES if UNITS[t]])
def test_set_points_at_the_devices_resolution(open_detector, device_type):
    opened = open_detector(device_type)
    c = opened.device.cooling
    emu, index = opened.emulator, opened.index
    first_id = next(iter(UNITS[device_type]))
    emu.set_state(index, first_id, 0)
    assert math.isnan(c.getDesiredTemperature(first_id))
    for cooling_id, value, state, back in SET_POINTS:
        if cooling_id not in UNITS[device_type]:
            continue
        assert c.setDesiredTemperature(cooling_id, value) is None
        assert emu.get_state(index, cooling_id) == state, (cooling_id, value)
        read = c.getDesiredTemperature(cooling_id)
        assert type(read) is float
        if math.isnan(back):
            assert math.isnan(read)
        else:
            assert read == pytest.approx(back, abs=1e-6)
    # Refused before anything reaches the device; the set point stays.
    for cooling_id in UNITS[device_type]:
        c.setDesiredTemperature(cooling_id, 0.25 if cooling_id == "PELT2" else 21)
        state = emu.get_state(index, cooling_id)
        for value in (math.nan, math.inf, -math.inf, 1e39, 3e38, -3e38):
            with pytest.raises(errors.VexoSdkInvalidArgumentError):
                c.setDesiredTemperature(cooling_id, value)
            assert emu.get_state(index, cooling_id) == state, value


@pytest.mark.parametrize("device_type", [t for t in DEVICE_TYPES if UNITS[t]])
def test_measured_values_come_from_the_device(open_detector, device_type):
    opened = open_detector(device_type)
    c = opened.device.cooling
    emu, index = opened.emulator, opened.index
    emu.set_adc(index, "TSENS_TEMP", 31.5)
    first_id = "PELTIER" if device_type in FIRST_FAMILY else "PELT1"
    assert c.getActualTemperature(first_id) == 31.5
    if device_type not in FIRST_FAMILY:
        emu.set_adc(index, "PELT2_OUTPUT", 0.25)
        assert c.getActualTemperature("PELT2") == -0.25

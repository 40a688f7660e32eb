"""AXI registers over an emulated detector of each type: the bus responses, unsigned values,
conversions of addresses, and an unplugged device."""
import pytest

from conftest import DEVICE_TYPES
from vexosdk import errors

ADDRESS = 0x40


@pytest.mark.parametrize("device_type", DEVICE_TYPES)
def test_reads_and_writes_by_bus_response(open_detector, device_type):
    opened = open_detector(device_type)
    a = opened.device.axi
    emu, index = opened.emulator, opened.index
    emu.axi_set(index, ADDRESS, 0x12345678)
    # OKAY: the value, and the write lands.
    assert a.read(ADDRESS) == 0x12345678
    assert a.write(ADDRESS, 0xCAFE) is None
    assert emu.axi_get(index, ADDRESS) == 0xCAFE
    # EXOKAY: a write is taken; a read carries no value and fails.
    emu.axi_set_response(index, ADDRESS, 1)
    assert a.write(address=ADDRESS, data=7) is None
    with pytest.raises(errors.VexoSdkInternalException) as caught:
        a.read(ADDRESS)
    assert f"{ADDRESS:08x}" in caught.value.args[0]
    # SLVERR and DECERR: the bus refused, without a text.
    for response in (2, 3):
        emu.axi_set_response(index, ADDRESS, response)
        for call in (lambda: a.read(ADDRESS), lambda: a.write(ADDRESS, 1)):
            with pytest.raises(errors.VexoSdkAxiException) as caught:
                call()
            assert caught.value.args == ("",)
    emu.axi_set_response(index, ADDRESS, 0)
    assert a.read(ADDRESS) == emu.axi_get(index, ADDRESS)


@pytest.mark.parametrize("device_type", DEVICE_TYPES)
def test_values_are_unsigned_and_addresses_convert(open_detector, device_type):
    opened = open_detector(device_type)
    a = opened.device.axi
    emu, index = opened.emulator, opened.index
    emu.axi_set(index, 4, 0xFFFFFFFF)
    value = a.read(4)
    assert value == 4294967295 and type(value) is int
    emu.axi_set(index, 8, 0x80000000)
    assert a.read(8) == 0x80000000
    assert a.read(4.7) == 4294967295
    a.write(True, 4294967295)
    assert emu.axi_get(index, 1) == 4294967295
    emu.axi_set(index, 0, 5)
    for address, data in ((-1, 0), (2 ** 32, 0), (0, -1), (0, 2 ** 32)):
        with pytest.raises(OverflowError):
            a.write(address, data)
    assert emu.axi_get(index, 0) == 5


@pytest.mark.parametrize("device_type", DEVICE_TYPES)
def test_an_unplugged_device(open_detector, detectors, device_type):
    opened = open_detector(device_type)
    a = opened.device.axi
    detectors.unplug(opened.index)
    for call in (lambda: a.read(0), lambda: a.write(0, 1)):
        with pytest.raises(errors.VexoSdkInternalException):
            call()

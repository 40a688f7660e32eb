"""Device.enumerate over the emulated detectors."""
import pytest

from vexosdk import errors, vexo

VID, PID = 0x2A4C, 0x0E01


def test_no_detector_gives_an_empty_list():
    assert vexo.Device().enumerate() == []


def test_one_detector_and_its_fields(detectors):
    detectors("type=5,serial=ONE1")
    [d] = vexo.Device().enumerate()
    assert type(d) is vexo.DeviceDescriptor
    assert d.connectionString == "usb:sn:ONE1"
    assert d.product == "Brindak rev. 3.02"
    assert d.manufacturer == "Vexo"
    assert d.serialNumber == "ONE1"
    assert (d.usbVid, d.usbPid) == (VID, PID)
    assert d.usbInstancePath.startswith("usb 2-")
    assert (d.isHighSpeed, d.isSuperSpeed) == (0, 1)
    # The flags stay the library's ints.
    assert all(type(v) is int for v in (d.usbVid, d.usbPid, d.isHighSpeed, d.isSuperSpeed))


def test_two_detectors_in_the_library_order(detectors):
    detectors.refuse_state_list(detectors("type=5,serial=TWO1"))
    detectors.refuse_state_list(detectors("type=8,serial=TWO2,manufacturer="))
    device = vexo.Device()
    listed = device.enumerate()
    assert sorted(d.serialNumber for d in listed) == ["TWO1", "TWO2"]
    by_serial = {d.serialNumber: d for d in listed}
    assert by_serial["TWO2"].product == "Kolp rev. 2.11"
    assert by_serial["TWO2"].manufacturer == ""
    # The list's order is the order of the "usb:ix:" positions.
    for index, descriptor in enumerate(listed):
        with pytest.raises(errors.VexoSdkInternalException):
            device.open(f"usb:ix:{index}")
        assert device.props.getSerialNumber() == descriptor.serialNumber
        device.close()


def test_a_high_speed_detector(detectors):
    detectors("type=3,serial=HS1,speed=480")
    [d] = vexo.Device().enumerate()
    assert (d.isHighSpeed, d.isSuperSpeed) == (1, 0)


def test_one_detector_whose_descriptor_read_fails(detectors):
    detectors("type=5,serial=GOOD1")
    bad = detectors("type=5,serial=BAD1")
    detectors.emulator.stall_request(bad, 0x80, 6)  # GET_DESCRIPTOR
    device = vexo.Device()
    with pytest.raises(errors.VexoSdkInternalException) as caught:
        device.enumerate()
    assert caught.value.args == ("Pipe error",)


def test_a_failure_in_the_callback_stops_describing_and_is_raised_once(detectors, monkeypatch):
    detectors("type=5,serial=CB1")
    detectors("type=5,serial=CB2")
    calls = []

    def failing(*fields):
        calls.append(fields)
        raise ValueError("descriptor refused")

    monkeypatch.setattr(vexo, "DeviceDescriptor", failing)
    device = vexo.Device()
    with pytest.raises(ValueError, match="descriptor refused"):
        device.enumerate()
    assert len(calls) == 1
    monkeypatch.undo()
    assert len(device.enumerate()) == 2


def test_enumeration_is_refused_while_open(detectors):
    detectors.refuse_state_list(detectors("type=5,serial=OPEN1"))
    device = vexo.Device()
    with pytest.raises(errors.VexoSdkInternalException):
        device.open("usb:sn:OPEN1")
    with pytest.raises(errors.VexoSdkInvalidOperationError) as caught:
        device.enumerate()
    assert caught.value.args == ("Cannot enumerate when device is opened",)
    device.close()
    assert [d.serialNumber for d in device.enumerate()] == ["OPEN1"]

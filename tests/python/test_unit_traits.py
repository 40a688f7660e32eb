"""Device properties (props) of every device type. Until the device models exist, an open
fails after the connection is made, and the connection answers these until it is closed."""
import pytest

from vexosdk import errors, unit_traits, vexo

TYPES = {1: ("Brindak", "2.02"), 2: ("Brindak", "3.00"), 3: ("Kolp", "2.01"),
         4: ("Brindak", "3.01"), 5: ("Brindak", "3.02"), 6: ("Brindak", "3.03"),
         7: ("Kolp", "2.10"), 8: ("Kolp", "2.11")}
METHODS = ("getManufacturer", "getProduct", "getSerialNumber", "getConnectionString",
           "getUsbVidPid", "getUsbInstancePath", "isUsbHighSpeed", "isUsbSuperSpeed")


@pytest.mark.parametrize("device_type", sorted(TYPES))
def test_properties_of_each_type(detectors, device_type):
    high_speed = device_type in (3, 7)
    manufacturer = "" if device_type % 2 else "Acme"
    detectors.refuse_state_list(
        detectors(f"type={device_type},serial=UT{device_type},manufacturer={manufacturer}"
                  + (",speed=480" if high_speed else "")))
    device = vexo.Device()
    [listed] = device.enumerate()
    with pytest.raises(errors.VexoSdkInternalException):
        device.open("usb:ix:0")
    props = device.props
    family, revision = TYPES[device_type]
    assert props.getManufacturer() == manufacturer
    assert props.getProduct() == f"{family} rev. {revision}"
    assert props.getSerialNumber() == f"UT{device_type}"
    assert props.getConnectionString() == f"usb:sn:UT{device_type}"
    vid_pid = props.getUsbVidPid()
    assert type(vid_pid) is unit_traits.VidPid
    assert vid_pid == (0x2A4C, 0x0E01)
    assert all(type(v) is int for v in vid_pid)
    assert props.getUsbInstancePath() == listed.usbInstancePath
    assert props.isUsbHighSpeed() is high_speed
    assert props.isUsbSuperSpeed() is (not high_speed)
    device.close()


def test_without_an_open_device_every_method_raises_context_is_not_valid(detectors):
    detectors.refuse_state_list(detectors("type=5,serial=UTC1"))
    device = vexo.Device()
    for name in METHODS:
        with pytest.raises(errors.VexoSdkInvalidOperationError) as caught:
            getattr(device.props, name)()
        assert caught.value.args == ("Context is not valid",)
    with pytest.raises(errors.VexoSdkInternalException):
        device.open("usb:sn:UTC1")
    assert device.props.getSerialNumber() == "UTC1"
    device.close()
    with pytest.raises(errors.VexoSdkInvalidOperationError, match="Context is not valid"):
        device.props.getSerialNumber()


def test_vid_pid_record():
    assert unit_traits.VidPid._fields == ("vendorId", "productId")
    assert unit_traits.VidPid.__doc__.startswith(
        "Contains vendor id and product id of the USB device.")

"""Device: construction, attributes, versions, the open/close states, finalize and the
finaliser."""
import gc
import sys

import pytest

from vexosdk import context, errors, unit_traits, vexo

UnitTraits = getattr(unit_traits, "__UnitTraits")


def test_arguments_are_ignored():
    for device in (vexo.Device(), vexo.Device(1, "two", three=3)):
        assert device.isOpened() is False
        assert type(device.props) is UnitTraits


def test_attribute_set_delete_and_type_errors():
    device = vexo.Device()
    props = device.props
    with pytest.raises(TypeError) as caught:
        device.props = 1
    assert str(caught.value) == "Cannot convert int to vexosdk.unit_traits.__UnitTraits"
    assert device.props is props

    class Traits(UnitTraits):
        pass

    other = Traits(None)
    device.props = other
    assert device.props is other
    device.props = None
    assert device.props is None
    device.props = props
    del device.props
    assert device.props is None
    assert "device properties" in vexo.Device.props.__doc__


def test_versions():
    assert vexo.getCompileTimeVersion() == (0, 2, 1)
    runtime = vexo.getRuntimeVersion()
    assert runtime == vexo.getCompileTimeVersion()
    assert type(runtime) is vexo.SdkVersion
    assert runtime._fields == ("major", "minor", "patch")
    assert all(type(v) is int for v in runtime)
    assert vexo.SdkVersion.__module__ == "vexosdk.vexo"


def test_open_close_states(detectors):
    # A device model that cannot read the firmware's state list fails the open; the library
    # keeps the connection until closed.
    detectors.refuse_state_list(detectors("type=5,serial=STATE1"))
    device = vexo.Device()
    assert device.isOpened() is False
    for locator in ("usb:sn:STATE1", "usb:ix:0"):
        with pytest.raises(errors.VexoSdkInternalException):
            device.open(locator)
        assert device.isOpened() is True
        with pytest.raises(errors.VexoSdkInvalidOperationError) as caught:
            device.open(locator)
        assert caught.value.args == ("Device is already opened",)
        assert device.close() is None
        assert device.isOpened() is False
    with pytest.raises(errors.VexoSdkInvalidOperationError, match="Device not yet opened"):
        device.close()


def test_finalize_twice_releases_the_held_callables_once():
    device = vexo.Device()
    ctx = context._Context()
    before = context._heldCount()
    # A callable held for another context is not this Device's.
    context._holdLogFunction(ctx, lambda line: None)
    assert device.finalize() is None
    assert device.finalize() is None
    assert context._heldCount() == before + 1
    context._releaseHeldCallables(ctx)
    assert context._heldCount() == before


def test_finalize_skips_missing_sub_objects():
    device = vexo.Device()
    device.props = None
    device.finalize()


class Recording(vexo.Device):
    def __init__(self, opened=False, fail=False):
        self.calls = []
        self.opened = opened
        self.fail = fail

    def isOpened(self):
        self.calls.append("isOpened")
        return self.opened

    def close(self):
        self.calls.append("close")
        if self.fail:
            raise RuntimeError("close failed")


def finalised_calls(**options):
    """The calls that the finaliser of a dropped Recording made."""
    device = Recording(**options)
    calls = device.calls
    del device
    gc.collect()
    return calls


def test_the_finaliser_uses_the_subclass_methods():
    assert finalised_calls(opened=True) == ["isOpened", "close"]
    assert finalised_calls(opened=False) == ["isOpened"]


def test_finaliser_errors_reach_the_unraisable_hook(monkeypatch, capsys):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    finalised_calls(opened=True, fail=True)
    assert len(seen) == 1
    assert seen[0].object == "vexosdk.vexo.Device.__del__"
    assert type(seen[0].exc_value) is RuntimeError
    assert "close failed" in capsys.readouterr().err


def test_the_finaliser_keeps_a_pending_exception():
    try:
        raise KeyError("pending")
    except KeyError:
        finalised_calls(opened=True)
        assert sys.exc_info()[0] is KeyError


def test_dropping_an_opened_device_frees_the_detector(detectors):
    detectors.refuse_state_list(detectors("type=5,serial=DROP1"))
    device = vexo.Device()
    with pytest.raises(errors.VexoSdkInternalException):
        device.open("usb:sn:DROP1")
    assert device.isOpened()
    del device
    gc.collect()
    # Enumeration opens each device; a detector still held would not be listed or would fail.
    other = vexo.Device()
    assert [d.serialNumber for d in other.enumerate()] == ["DROP1"]
    with pytest.raises(errors.VexoSdkInternalException, match="Unknown error - last error is zero"):
        other.open("usb:sn:DROP1")
    other.close()

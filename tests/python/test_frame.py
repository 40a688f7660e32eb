"""The wrapper call frame, seen through Device.open and the sub-objects: argument conversion,
the context test, the error text of the failing call, pickling refusal."""
import copy
import pickle

import pytest

from vexosdk import context, errors, unit_traits, vexo

UnitTraits = getattr(unit_traits, "__UnitTraits")


class Encodes:
    """A locator whose encode() gives `result`."""

    def __init__(self, result):
        self.result = result

    def encode(self):
        return self.result


@pytest.fixture
def device():
    return vexo.Device()


@pytest.mark.parametrize("locator,exception,text", [
    (b"usb:sn:A", AttributeError, "'bytes' object has no attribute 'encode'"),
    (None, AttributeError, "'NoneType' object has no attribute 'encode'"),
    (Encodes(None), TypeError, "expected bytes, NoneType found"),
    (Encodes("usb:sn:A"), TypeError, "Expected bytes, got str"),
    (Encodes(bytearray(b"usb:sn:A")), TypeError, "Expected bytes, got bytearray"),
])
def test_locator_conversion_failures(device, locator, exception, text):
    with pytest.raises(exception) as caught:
        device.open(locator)
    assert str(caught.value) == text
    assert not device.isOpened()


@pytest.mark.parametrize("locator,echoed", [
    ("usb:\u00e9t\u00e9", "usb:\u00e9t\u00e9"),          # UTF-8 there and back
    ("usb:x\u4e2d", "usb:x\u4e2d"),
    ("bad\0tail", "bad"),                                   # the C text ends at the NUL
    (Encodes(b"raw"), "raw"),
])
def test_the_locator_reaches_the_library_and_its_text_comes_back(device, locator, echoed):
    with pytest.raises(errors.VexoSdkInvalidArgumentError) as caught:
        device.open(locator)
    assert caught.value.args == (f'Invalid device locator "{echoed}"',)


def test_keyword_and_count_errors(device):
    with pytest.raises(errors.VexoSdkInvalidArgumentError):
        device.open(locator="bad")
    with pytest.raises(TypeError):
        device.open()
    with pytest.raises(TypeError):
        device.open("a", "b")
    with pytest.raises(TypeError):
        device.open(place="a")
    for method in (device.close, device.isOpened, device.enumerate, device.finalize):
        with pytest.raises(TypeError):
            method(1)


def test_sub_object_construction():
    ctx = context._Context()
    assert isinstance(UnitTraits(ctx), UnitTraits)
    assert isinstance(UnitTraits(ctx=ctx), UnitTraits)
    for args in [(), (ctx, ctx), (1,), ("ctx",)]:
        with pytest.raises(TypeError):
            UnitTraits(*args)
    with pytest.raises(TypeError):
        context._Context(1)


def test_a_sub_object_without_context_raises_before_any_call():
    props = UnitTraits(None)
    for name in ("getManufacturer", "getProduct", "getSerialNumber", "getConnectionString",
                 "getUsbVidPid", "getUsbInstancePath", "isUsbHighSpeed", "isUsbSuperSpeed"):
        with pytest.raises(errors.VexoSdkPointerException):
            getattr(props, name)()


def test_after_a_failure_the_object_is_usable(device):
    with pytest.raises(errors.VexoSdkInvalidArgumentError):
        device.open("bad")
    with pytest.raises(errors.VexoSdkInvalidOperationError) as caught:
        device.close()
    assert caught.value.args == ("Device not yet opened",)
    assert device.isOpened() is False


def every_type():
    ctx = context._Context()
    return [vexo.Device(), UnitTraits(ctx), ctx]


@pytest.mark.parametrize("copier", [pickle.dumps, copy.copy, copy.deepcopy])
def test_pickle_and_copy_are_refused_on_every_type(copier):
    for obj in every_type():
        with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
            copier(obj)

"""vexosdk.configuration: loading a configuration and the pixel mask. The conversions and the
module's own checks run without a device (a subclass supplies the mask size through the
attribute lookup that getMask and setMask use); the library's answers need an opened one."""
import numpy as np
import pytest

from conftest import skip_until_offered
from vexosdk import configuration, context, errors

Configuration = getattr(configuration, "__Configuration")
GAP = " " * 17


class SizedConfiguration(Configuration):
    """Reports a fixed mask size, through the attribute lookup getMask and setMask use."""

    def getMaskSize(self):
        return self.size


def Sized(ctx, width, height):
    obj = SizedConfiguration(ctx)
    obj.size = configuration.PixelMaskDimensions(width, height)
    return obj


class Encodes:
    def __init__(self, result):
        self.result = result

    def encode(self, encoding):
        return self.result


def unopened():
    return context._Context()


def test_pixel_mask_dimensions():
    Dimensions = configuration.PixelMaskDimensions
    assert Dimensions._fields == ("width", "height")
    assert Dimensions.__doc__.startswith("Contains dimensions of pixel mask.")
    assert Dimensions(3, 4) == (3, 4)


@pytest.mark.parametrize("configType,content,exception,text", [
    ("x\0ml", "<x/>", ValueError, "configType contains a NUL character"),
    ("xml", "<x/>\0<y/>", ValueError, "content contains a NUL character"),
    (b"xml", "<x/>", AttributeError, "'bytes' object has no attribute 'encode'"),
    ("xml", None, AttributeError, "'NoneType' object has no attribute 'encode'"),
    (Encodes("xml"), "<x/>", TypeError, "Expected bytes, got str"),
    (Encodes(None), "<x/>", TypeError, "Expected bytes, got NoneType"),
    ("xml", "\udc80", UnicodeEncodeError, None),
])
def test_load_refuses_before_the_call(configType, content, exception, text):
    with pytest.raises(exception) as caught:
        Configuration(unopened()).load(configType, content)
    if text is not None:
        assert str(caught.value) == text


@pytest.mark.parametrize("configType", ["xml", Encodes(bytearray(b"xml")), Encodes(b"xml")])
def test_load_passes_bytes_and_bytearray_on(configType):
    with pytest.raises(errors.VexoSdkInvalidOperationError, match="^Context is not valid$"):
        Configuration(unopened()).load(configType, "<x/>")


# Masks refused by the module, with the size (256, 256), before the library is called.
REFUSED_MASKS = [
    (list(range(4)), AttributeError, "'list' object has no attribute 'flatten'"),
    (np.zeros(65536, np.int64), ValueError, "Buffer dtype mismatch"),
    (np.zeros(65536, np.float64), ValueError, "Buffer dtype mismatch"),
    (np.zeros(65536, np.uint16), ValueError, "Buffer dtype mismatch"),
    (np.zeros((128, 512), np.uint8), ValueError,
     r"The mask's shape \(128, 512\) is not \(width, height\) == \(256, 256\)"),
    (np.zeros((256, 16, 16), np.uint8), ValueError, "is not \\(width, height\\)"),
    (np.zeros(65537, np.uint8), errors.VexoSdkInternalException,
     f"^Provided mask size \\(== 65537\\) !={GAP}expected mask size \\(== 65536\\)$"),
    (np.zeros(65535, np.uint8), errors.VexoSdkInternalException,
     "Provided mask size \\(== 65535\\)"),
]


@pytest.mark.parametrize("mask,exception,text", REFUSED_MASKS)
def test_set_mask_refusals(mask, exception, text):
    with pytest.raises(exception, match=text):
        Sized(unopened(), 256, 256).setMask(mask)


def test_set_mask_shape_follows_width_and_height():
    # Width and height differ: (width, height) passes, (height, width) is refused.
    with pytest.raises(ValueError, match=r"\(4, 2\) is not \(width, height\) == \(2, 4\)"):
        Sized(unopened(), 2, 4).setMask(np.zeros((4, 2), np.uint8))
    with pytest.raises(errors.VexoSdkInvalidOperationError, match="Context is not valid"):
        Sized(unopened(), 2, 4).setMask(np.zeros((2, 4), np.uint8))


@pytest.mark.parametrize("mask", [
    np.zeros((256, 256), np.uint8),
    np.ones(65536, np.uint8),
    np.zeros((256, 256), bool),
    np.zeros((256, 512), np.uint8)[:, ::2],     # strided: flatten() copies
    np.zeros((256, 256), np.uint8).T,           # Fortran order, right shape
])
def test_set_mask_passes_these_on_to_the_library(mask):
    with pytest.raises(errors.VexoSdkInvalidOperationError, match="^Context is not valid$"):
        Sized(unopened(), 256, 256).setMask(mask)
    with pytest.raises(errors.VexoSdkInvalidOperationError, match="^Context is not valid$"):
        Sized(unopened(), 256, 256).setMask(mask=mask)


@pytest.mark.parametrize("width,height", [(0, 256), (256, 0)])
def test_an_empty_mask_size_fails_before_the_call(width, height):
    with pytest.raises(IndexError, match="Out of bounds on buffer access \\(axis 0\\)"):
        Sized(unopened(), width, height).getMask()
    with pytest.raises(IndexError, match="Out of bounds on buffer access \\(axis 0\\)"):
        Sized(unopened(), width, height).setMask(np.zeros(0, np.uint8))


def test_get_mask_reaches_the_library_with_a_buffer_of_the_size():
    with pytest.raises(errors.VexoSdkInvalidOperationError, match="^Context is not valid$"):
        Sized(unopened(), 256, 256).getMask()


# --- Against the emulator ---------------------------------------------------------------------

def test_first_family_mask_before_the_chips_are_refreshed(open_device):
    device, _ = open_device(5)
    config = device.config
    skip_until_offered(config.getMaskSize, "configuration")
    assert config.getMaskSize() == (256, 256)
    assert type(config.getMaskSize()) is configuration.PixelMaskDimensions
    with pytest.raises(errors.VexoSdkInternalException) as caught:
        config.getMask()
    assert caught.value.args == (f"Pixel mask real size (== 0) !={GAP}expected size (== 65536)",)
    with pytest.raises((errors.VexoSdkInternalException, errors.VexoSdkInvalidOperationError,
                        errors.VexoSdkInvalidArgumentError)):
        config.setMask(np.zeros((256, 256), np.uint8))


@pytest.mark.parametrize("device_type,configType", [
    (5, "xml"), (5, "XML"), (5, "Xml"), (5, "yaml"), (3, "yaml"), (3, "yml"), (3, "YML")])
def test_load_types(open_device, device_type, configType):
    device, _ = open_device(device_type)
    if device_type != 3:
        skip_until_offered(lambda: device.config.load("xml", ""), "configuration")
    accepted = {5: ("xml", "XML"), 3: ("yml", "yaml", "YAML")}[device_type]
    if configType in accepted:
        # An empty document of an accepted type fails in its reader, not on the type.
        with pytest.raises(errors.VexoSdkInternalException) as caught:
            device.config.load(configType, "")
        assert "Unknown configuration type" not in caught.value.args[0]
    else:
        with pytest.raises(errors.VexoSdkInvalidArgumentError) as caught:
            device.config.load(configType, "")
        assert caught.value.args == ("Unknown configuration type",)


def test_second_family_has_no_pixel_mask(open_device):
    device, _ = open_device(3)
    for call in (device.config.getMask, lambda: device.config.setMask(np.zeros(65536, np.uint8))):
        with pytest.raises(errors.VexoSdkInvalidOperationError) as caught:
            call()
        assert caught.value.args == ("GetPixelMasksCount function is not implemented on KOLP!",)


@pytest.mark.parametrize("mask,exception", [
    (np.zeros(65537, np.uint8), errors.VexoSdkInternalException),
    (np.zeros((128, 512), np.uint8), ValueError),
    (np.zeros((256, 256), np.int64), ValueError),
    (np.zeros((256, 256), np.float64), ValueError),
    ([[0] * 256] * 256, AttributeError),
])
def test_refused_masks_send_nothing(open_device, mask, exception):
    device, index = open_device(5)
    skip_until_offered(device.config.getMaskSize, "configuration")
    before = open_device.emulator.command_count(index, "TPX_LOAD_PXCONF")
    with pytest.raises(exception):
        device.config.setMask(mask)
    with pytest.raises(ValueError):
        device.config.load("xml", "<a>\0</a>")
    assert open_device.emulator.command_count(index, "TPX_LOAD_PXCONF") == before

"""The mapping of return codes to exceptions (through the modules' own __throw) and the
package's exception classes."""
import pytest

from vexosdk import errors

MAPPED = [
    (-1, errors.VexoSdkInternalException),
    (-2, errors.VexoSdkInvalidOperationError),
    (-3, errors.VexoSdkInvalidArgumentError),
    (-4, errors.VexoSdkNoMemoryException),
    (-5, errors.VexoSdkPointerException),
    (102, errors.VexoSdkAxiException),
    (103, errors.VexoSdkAxiException),
]


@pytest.mark.parametrize("code", [0, 100, 101, -6, 1, 104])
def test_codes_without_a_class_raise_nothing(code):
    assert errors._throw(code, b"ignored text") == 0


@pytest.mark.parametrize("code,cls", MAPPED)
def test_each_failing_code_raises_its_class_with_the_text(code, cls):
    with pytest.raises(cls) as caught:
        errors._throw(code, "Board id out of range \u00e9".encode())
    assert type(caught.value) is cls
    assert caught.value.args == ("Board id out of range \u00e9",)


def test_an_empty_text_gives_an_empty_argument():
    with pytest.raises(errors.VexoSdkInvalidOperationError) as caught:
        errors._throw(-2, b"")
    assert caught.value.args == ("",)


def test_a_text_that_is_not_utf8_raises_unicode_decode_error():
    with pytest.raises(UnicodeDecodeError):
        errors._throw(-1, b"bad \xe9 byte")


@pytest.mark.parametrize("code,cls", MAPPED[:5] + [(-7, errors.VexoSdkInternalException)])
def test_throw_vexo_error_raises_for_every_negative_code(code, cls):
    with pytest.raises(cls, match="getBoardCount"):
        errors._throwVexoError(code, "getBoardCount")


def test_throw_vexo_error_raises_nothing_for_success():
    assert errors._throwVexoError(0, "getBoardCount") is None


def test_the_classes_are_exceptions_without_fields_of_their_own():
    for _, cls in MAPPED:
        assert issubclass(cls, Exception)
        assert cls.__basicsize__ == Exception.__basicsize__
        assert cls.__module__ == "vexosdk.errors"

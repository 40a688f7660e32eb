"""Build revisions over an emulated detector of each type: the version texts the device lists,
in order, and the failures of reading them."""
import pytest

from conftest import DEVICE_TYPES, FIRST_FAMILY
from vexosdk import errors

VERSION_REQUEST = 0x02

# build revision id -> (version item, text the test gives it)
FIRST = {"USB": ("AppCode", "fx3 1.4.2"), "FPGA": ("Brindak", "bndk 3.0.7")}
# The back end's version ending in ".1" names the single-chip front end's item.
SECOND = {"USB": ("AppCode", "fx3 2.0.1"), "BE": ("KOLP", "kolp 5.2.1"),
          "FE": ("SZUQ", "szuq 1.9")}


def versions_of(device_type):
    return FIRST if device_type in FIRST_FAMILY else SECOND


def open_with_versions(open_detector, device_type, items):
    """The detector opened (again) after its version items were given these texts."""
    opened = open_detector(device_type)
    for item, text in items.values():
        opened.emulator.set_version(opened.index, item, text)
    opened.reopen()
    return opened


@pytest.mark.parametrize("device_type", DEVICE_TYPES)
def test_the_devices_version_texts_in_order(open_detector, device_type):
    items = versions_of(device_type)
    rev = open_with_versions(open_detector, device_type, items).device.build_rev
    got = rev.get()
    assert list(got) == list(items)
    assert got == {key: text for key, (_, text) in items.items()}
    assert rev._BuildRev__getCount() == len(items)
    assert [rev._BuildRev__getId(i) for i in range(len(items))] == list(items)
    for index in (len(items), -1):
        with pytest.raises(errors.VexoSdkInvalidArgumentError) as caught:
            rev._BuildRev__getId(index)
        assert caught.value.args == ("BUILD rev index is out of range",)


@pytest.mark.parametrize("device_type", DEVICE_TYPES)
def test_a_version_that_is_not_utf8(open_detector, device_type):
    items = dict(versions_of(device_type))
    # The second entry is read on the first request, after the open.
    second = list(items)[1]
    item, _ = items[second]
    items[second] = (item, b"\xff\xfe.1")
    rev = open_with_versions(open_detector, device_type, items).device.build_rev
    with pytest.raises(UnicodeDecodeError):
        rev.get()


@pytest.mark.parametrize("device_type", DEVICE_TYPES)
def test_a_failing_second_read_raises_and_returns_nothing(open_detector, device_type):
    opened = open_with_versions(open_detector, device_type, versions_of(device_type))
    rev = opened.device.build_rev
    # The first entry was read at the open; the second is asked for now and refused.
    opened.emulator.stall_request(opened.index, -1, VERSION_REQUEST)
    with pytest.raises(errors.VexoSdkInternalException):
        rev.get()
    opened.emulator.clear_faults(opened.index)
    assert list(rev.get()) == list(versions_of(device_type))

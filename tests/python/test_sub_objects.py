"""What the configuration, monitor and stash objects share: construction with a context or
None, the Device's attributes, pickling refusal, one initialisation per module, and a None
context refused before any call into the library."""
import _imp
import copy
import ctypes
import importlib
import pickle
import types

import numpy as np
import pytest

from vexosdk import configuration, context, errors, monitor, stash, vexo

Configuration = getattr(configuration, "__Configuration")
Monitor = getattr(monitor, "__Monitor")
Stash = getattr(stash, "__Stash")

ATTRIBUTES = [("config", Configuration), ("monitor", Monitor), ("stash", Stash)]

# Every method that reaches the library, with arguments that would pass their conversions.
CALLS = {
    Configuration: [("load", ("xml", "<x/>")), ("getMaskSize", ()), ("getMask", ()),
                    ("setMask", (np.zeros((256, 256), np.uint8),))],
    Monitor: [("getIds", ()), ("_Monitor__getCount", ()), ("_Monitor__getId", (0,)),
              ("_Monitor__getDataType", ("A",)), ("fetchValue", ("A",)),
              ("setOnValueChangedCallback", ("A", print)),
              ("setOnAvailabilityChangedCallback", ("A", print))],
    Stash: [("getIds", ()), ("selectMemory", ("spi0-flash",)),
            ("_Stash__retrieveStashRegions", ("spi0-flash",)),
            ("_Stash__retrieveRegionSectors", ("spi0-flash", 0, 0)), ("_Stash__getCount", ()),
            ("_Stash__getId", (0,)), ("_Stash__getPartNumber", ("spi0-flash",)),
            ("_Stash__getRegionCount", ("spi0-flash",)),
            ("_Stash__getSectorCount", ("spi0-flash", 0)),
            ("_Stash__getSectorSize", ("spi0-flash", 0)),
            ("_Stash__getSectorAddressRange", ("spi0-flash", 0))],
}


def memory(ctx):
    return stash.NonVolatileMemory(ctx, "spi0-flash", "S25FS128S", [])


MEMORY_CALLS = [("read", (0, 4)), ("program", (0, bytearray(4)))]


def every_call(ctx):
    for kind, calls in CALLS.items():
        obj = kind(ctx)
        for name, args in calls:
            yield f"{kind.__name__}.{name}", getattr(obj, name), args
    for name, args in MEMORY_CALLS:
        yield f"NonVolatileMemory.{name}", getattr(memory(ctx), name), args


def test_a_none_context_is_refused_as_no_device_before_any_call():
    for label, method, args in every_call(None):
        with pytest.raises(errors.VexoSdkInvalidOperationError) as caught:
            method(*args)
        assert caught.value.args == ("Context is not valid",), label


def test_an_unopened_context_gives_the_librarys_answer():
    ctx = context._Context()
    for label, method, args in every_call(ctx):
        if "Callback" in label:
            continue  # registrations need no device
        with pytest.raises(errors.VexoSdkInvalidOperationError) as caught:
            method(*args)
        assert caught.value.args == ("Context is not valid",), label


@pytest.mark.parametrize("kind", [Configuration, Monitor, Stash])
def test_construction(kind):
    ctx = context._Context()
    assert isinstance(kind(ctx), kind)
    assert isinstance(kind(ctx=ctx), kind)
    assert isinstance(kind(None), kind)
    for args in [(), (ctx, ctx), ("ctx",)]:
        with pytest.raises(TypeError):
            kind(*args)
    with pytest.raises(TypeError) as caught:
        kind(1)
    assert str(caught.value) == "Argument 'ctx' has incorrect type (expected vexosdk.context._Context, got int)"


@pytest.mark.parametrize("attribute,kind", ATTRIBUTES)
def test_device_attribute(attribute, kind):
    device = vexo.Device()
    obj = getattr(device, attribute)
    assert type(obj) is kind
    assert obj.__class__.__doc__.splitlines()[-1].strip().endswith(
        "Should not be used on its own, access it via :obj:`~vexosdk.vexo.Device`.")
    with pytest.raises(TypeError) as caught:
        setattr(device, attribute, 1)
    assert str(caught.value) == f"Cannot convert int to vexosdk.{kind.__module__[8:]}.{kind.__name__}"
    assert getattr(device, attribute) is obj
    replacement = kind(None)
    setattr(device, attribute, replacement)
    assert getattr(device, attribute) is replacement
    delattr(device, attribute)
    assert getattr(device, attribute) is None
    setattr(device, attribute, None)
    assert getattr(device, attribute) is None


def test_device_builds_its_objects_in_order_with_one_context():
    device = vexo.Device()
    ctx = vexo._contextOf(device)
    # A monitor registration made through the Device's object belongs to the Device's context.
    before = context._heldCount()
    device.monitor.setOnValueChangedCallback("X", print)
    assert context._heldCount() == before + 1
    device.finalize()
    assert context._heldCount() == before
    assert ctx is vexo._contextOf(device)


def every_object():
    ctx = context._Context()
    return [Configuration(ctx), Monitor(ctx), Stash(ctx), stash.Sector(0, 1),
            stash.Region(1, []), memory(ctx), monitor.MonitorDataOnValueChanged("a", 1, 0, 0)]


@pytest.mark.parametrize("copier", [pickle.dumps, copy.copy, copy.deepcopy])
def test_pickle_and_copy_are_refused(copier):
    for obj in every_object()[:-1]:
        with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
            copier(obj)


@pytest.mark.parametrize("module", ["configuration", "monitor", "stash", "acquisition"])
def test_the_module_is_initialised_once(module):
    # Loading it again yields the one module object; its state is not built a second time.
    loaded = importlib.import_module(f"vexosdk.{module}")
    # What the import system's extension loader does: create the module from the file, run it.
    where = types.SimpleNamespace(name=f"vexosdk.{module}", origin=loaded.__file__)
    again = _imp.create_dynamic(where)
    _imp.exec_dynamic(again)
    assert again is loaded
    # Running its body for another module object is refused.
    definition = getattr(ctypes.PyDLL(loaded.__file__), f"PyInit_{module}")
    definition.restype = ctypes.c_void_p
    exec_def = ctypes.pythonapi.PyModule_ExecDef
    exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
    exec_def.restype = ctypes.c_int
    with pytest.raises(RuntimeError) as caught:
        exec_def(types.ModuleType(f"vexosdk.{module}"), definition())
    assert str(caught.value) == \
        f"Module '{module}' has already been imported. Re-initialisation is not supported."

"""What the seven family objects of a Device (bias, board, trigger, pacer, cooling, build_rev,
axi) share: every method without an opened device, without a context, argument conversion
before any call, construction, pickling, the Device attributes and the identifier lists through
a subclass's own count and id methods. Nothing here needs a device model."""
import copy
import gc
import math
import pickle

import pytest

from vexosdk import axi, bias, board, build_rev, context, cooling, errors, pacer, trigger, vexo

NOT_VALID = "Context is not valid"


class Encodes:
    """An identifier whose encode() gives `result`."""

    def __init__(self, result):
        self.result = result

    def encode(self):
        return self.result


# attribute -> (module, type name, docstring words, [(method, good arguments)])
FAMILIES = {
    "bias": (bias, "__Bias", "bias functionality", [
        ("getBiasIds", ()), ("_Bias__getSupplyCount", ()), ("_Bias__getSupplyId", (0,)),
        ("getBias", ("0",)), ("setBias", ("0", 10.0)), ("getBiasRange", ("0",))]),
    "board": (board, "__Board", "board functionality", [
        ("_Board__getId", (0,)), ("powerOn", ("BNDK",)), ("powerOff", ("BNDK",)),
        ("isPowered", ("BNDK",))]),
    "trigger": (trigger, "__Trigger", "trigger functionality", [
        ("getModeIds", ()), ("_Trigger__getModeCount", ()), ("_Trigger__getModeId", (0,)),
        ("selectMode", ("software-start-shutter-duration",)), ("setShutterDuration", (0.5,)),
        ("trigger", ())]),
    "pacer": (pacer, "__Pacer", "external sync functionality", [
        ("getOptionIds", ()), ("_Pacer__getOptionCount", ()), ("_Pacer__getOptionId", (0,)),
        ("selectOption", ("trigger-out:no",))]),
    "cooling": (cooling, "__Cooling", "cooling functionality", [
        ("getIds", ()), ("_Cooling__getCount", ()), ("_Cooling__getId", (0,)),
        ("getValueUnit", ("PELT1",)), ("getActualTemperature", ("PELT1",)),
        ("getDesiredTemperature", ("PELT1",)), ("setDesiredTemperature", ("PELT1", 20.0)),
        ("getLimits", ("PELT1",))]),
    "build_rev": (build_rev, "__BuildRev", "version strings", [
        ("_BuildRev__getCount", ()), ("_BuildRev__getId", (0,)), ("get", ())]),
    "axi": (axi, "__Axi", "axi functionality", [("read", (0,)), ("write", (0, 0))]),
}
# The board count reports through errors._throwVexoError, without the context's text.
BOARD_COUNT = [("getBoardIds", ()), ("_Board__getCount", ())]

CALLS = [(attr, name, args) for attr, (_, _, _, methods) in FAMILIES.items()
         for name, args in methods]


def type_of(attr):
    module, name, _, _ = FAMILIES[attr]
    return getattr(module, name)


@pytest.fixture(scope="module")
def device():
    d = vexo.Device()
    yield d
    d.finalize()


@pytest.mark.parametrize("attr,name,args", CALLS)
def test_without_an_opened_device_every_method_raises_context_is_not_valid(device, attr, name,
                                                                           args):
    with pytest.raises(errors.VexoSdkInvalidOperationError) as caught:
        getattr(getattr(device, attr), name)(*args)
    assert caught.value.args == (NOT_VALID,)


@pytest.mark.parametrize("name,args", BOARD_COUNT)
def test_the_board_count_fails_through_throw_vexo_error(device, monkeypatch, name, args):
    with pytest.raises(errors.VexoSdkInvalidOperationError) as caught:
        getattr(device.board, name)(*args)
    assert caught.value.args == ("getBoardCount failed with code -2",)

    # Looked up at call time: a replacement that returns leaves the count at 0.
    calls = []

    class Recorder:
        @staticmethod
        def _throwVexoError(*given):
            calls.append(given)

    monkeypatch.setattr(board, "errors", Recorder)
    result = getattr(device.board, name)(*args)
    assert calls == [(-2, "getBoardCount")]
    assert type(calls[0][0]) is int
    assert result == ([] if name == "getBoardIds" else 0)


@pytest.mark.parametrize("attr,name,args", CALLS + [("board", n, a) for n, a in BOARD_COUNT])
def test_an_object_without_context_raises_pointer_exception(attr, name, args):
    obj = type_of(attr)(None)
    with pytest.raises(errors.VexoSdkPointerException):
        getattr(obj, name)(*args)


# Conversion failures of one argument position, raised before any call: without an opened
# device the call itself would raise VexoSdkInvalidOperationError.
ID_FAILURES = [
    (b"BNDK", AttributeError, "'bytes' object has no attribute 'encode'"),
    (None, AttributeError, "'NoneType' object has no attribute 'encode'"),
    (7, AttributeError, "'int' object has no attribute 'encode'"),
    (Encodes(None), TypeError, "expected bytes, NoneType found"),
    (Encodes("BNDK"), TypeError, "Expected bytes, got str"),
    (Encodes(bytearray(b"BNDK")), TypeError, "Expected bytes, got bytearray"),
    ("\ud800", UnicodeEncodeError, None),
]
INDEX_FAILURES = [
    ("1", TypeError, None),
    (None, TypeError, None),
    (2 ** 31, OverflowError, None),
    (-2 ** 31 - 1, OverflowError, None),
]
FLOAT_FAILURES = [
    ("1.0", TypeError, "must be real number, not str"),
    (None, TypeError, "must be real number, not NoneType"),
    (b"1", TypeError, None),
]
UINT32_FAILURES = [
    (-1, OverflowError, "can't convert negative value to uint32_t"),
    (2 ** 32, OverflowError, "value too large to convert to uint32_t"),
    ("4", TypeError, None),
    (None, TypeError, None),
]

# (attr, method, good arguments, position, failures)
CONVERSIONS = [
    ("board", "powerOn", ("BNDK",), 0, ID_FAILURES),
    ("board", "powerOff", ("BNDK",), 0, ID_FAILURES),
    ("board", "isPowered", ("BNDK",), 0, ID_FAILURES),
    ("board", "_Board__getId", (0,), 0, INDEX_FAILURES),
    ("bias", "_Bias__getSupplyId", (0,), 0, INDEX_FAILURES),
    ("bias", "getBias", ("0",), 0, ID_FAILURES),
    ("bias", "getBiasRange", ("0",), 0, ID_FAILURES),
    ("bias", "setBias", ("0", 1.0), 0, ID_FAILURES),
    ("bias", "setBias", ("0", 1.0), 1, FLOAT_FAILURES),
    ("trigger", "_Trigger__getModeId", (0,), 0, INDEX_FAILURES),
    ("trigger", "selectMode", ("x",), 0, ID_FAILURES),
    ("trigger", "setShutterDuration", (1.0,), 0, FLOAT_FAILURES),
    ("pacer", "_Pacer__getOptionId", (0,), 0, INDEX_FAILURES),
    ("pacer", "selectOption", ("x",), 0, ID_FAILURES),
    ("cooling", "_Cooling__getId", (0,), 0, INDEX_FAILURES),
    ("cooling", "getValueUnit", ("PELT1",), 0, ID_FAILURES),
    ("cooling", "getActualTemperature", ("PELT1",), 0, ID_FAILURES),
    ("cooling", "getDesiredTemperature", ("PELT1",), 0, ID_FAILURES),
    ("cooling", "getLimits", ("PELT1",), 0, ID_FAILURES),
    ("cooling", "setDesiredTemperature", ("PELT1", 1.0), 0, ID_FAILURES),
    ("cooling", "setDesiredTemperature", ("PELT1", 1.0), 1, FLOAT_FAILURES),
    ("build_rev", "_BuildRev__getId", (0,), 0, INDEX_FAILURES),
    ("axi", "read", (0,), 0, UINT32_FAILURES),
    ("axi", "write", (0, 0), 0, UINT32_FAILURES),
    ("axi", "write", (0, 0), 1, UINT32_FAILURES),
]


@pytest.mark.parametrize("attr,name,args,position,failures", CONVERSIONS,
                         ids=[f"{c[0]}.{c[1]}[{c[3]}]" for c in CONVERSIONS])
def test_argument_conversion_fails_before_any_call(device, attr, name, args, position, failures):
    method = getattr(getattr(device, attr), name)
    for value, exception, text in failures:
        given = list(args)
        given[position] = value
        with pytest.raises(exception) as caught:
            method(*given)
        assert type(caught.value) is exception, value
        if text is not None:
            assert str(caught.value) == text


# Values each kind of parameter converts (whatever they become, the library is then asked).
INDEX_VALUES = [2.9, True, -7, 2 ** 31 - 1, -2 ** 31]
FLOAT_VALUES = [2.9, True, -7, 4294967295, math.nan, math.inf, -math.inf, 1e39]
UINT32_VALUES = [4.7, True, 0, 4294967295]


@pytest.mark.parametrize("attr,name,args,position,values", [
    ("board", "_Board__getId", (0,), 0, INDEX_VALUES),
    ("pacer", "_Pacer__getOptionId", (0,), 0, INDEX_VALUES),
    ("bias", "setBias", ("0", 1.0), 1, FLOAT_VALUES),
    ("trigger", "setShutterDuration", (1.0,), 0, FLOAT_VALUES),
    ("cooling", "setDesiredTemperature", ("PELT1", 1.0), 1, FLOAT_VALUES),
    ("axi", "read", (0,), 0, UINT32_VALUES),
    ("axi", "write", (0, 0), 0, UINT32_VALUES),
    ("axi", "write", (0, 0), 1, UINT32_VALUES),
])
def test_numbers_that_convert_reach_the_library(device, attr, name, args, position, values):
    method = getattr(getattr(device, attr), name)
    for value in values:
        given = list(args)
        given[position] = value
        with pytest.raises(errors.VexoSdkInvalidOperationError, match=NOT_VALID):
            method(*given)


def test_an_identifier_is_converted_before_the_value(device):
    with pytest.raises(AttributeError):
        device.cooling.setDesiredTemperature(None, "warm")
    with pytest.raises(AttributeError):
        device.bias.setBias(b"0", "high")
    with pytest.raises(OverflowError, match="too large"):
        device.axi.write(2 ** 32, -1)
    with pytest.raises(OverflowError, match="negative"):
        device.axi.write(-1, 2 ** 32)


def test_parameters_by_keyword_and_argument_counts(device):
    calls = [
        (device.board.isPowered, {"boardId": "BNDK"}),
        (device.board._Board__getId, {"boardIdx": 0}),
        (device.bias.setBias, {"biasId": "0", "volts": 1.0}),
        (device.bias._Bias__getSupplyId, {"biasIdx": 0}),
        (device.trigger.selectMode, {"modeId": "x"}),
        (device.trigger.setShutterDuration, {"duration": 1.0}),
        (device.trigger._Trigger__getModeId, {"modeIdx": 0}),
        (device.pacer.selectOption, {"optionId": "x"}),
        (device.pacer._Pacer__getOptionId, {"optionIdx": 0}),
        (device.cooling.setDesiredTemperature, {"coolingId": "PELT1", "temperature": 1.0}),
        (device.cooling._Cooling__getId, {"coolingIdx": 0}),
        (device.build_rev._BuildRev__getId, {"buildRevIdx": 0}),
        (device.axi.write, {"address": 0, "data": 0}),
        (device.axi.read, {"address": 0}),
    ]
    for method, keywords in calls:
        with pytest.raises(errors.VexoSdkInvalidOperationError):
            method(**keywords)
        with pytest.raises(TypeError):
            method(**keywords, extra=1)
        with pytest.raises(TypeError):
            method()
    for method in (device.board.isPowered, device.trigger.trigger, device.build_rev.get,
                   device.pacer.getOptionIds):
        with pytest.raises(TypeError):
            method(1, 2)


@pytest.mark.parametrize("attr", sorted(FAMILIES))
def test_construction(attr):
    cls = type_of(attr)
    ctx = context._Context()
    assert type(cls(ctx)) is cls
    assert type(cls(ctx=ctx)) is cls
    assert type(cls(None)) is cls

    class Sub(context._Context):
        pass

    assert type(cls(Sub())) is cls
    with pytest.raises(TypeError) as caught:
        cls(1)
    assert "int" in str(caught.value) and "vexosdk.context._Context" in str(caught.value)
    for args in [(), (ctx, ctx), ("ctx",)]:
        with pytest.raises(TypeError):
            cls(*args)
    with pytest.raises(TypeError):
        cls(context=ctx)
    assert cls.__module__ == f"vexosdk.{attr}"
    assert gc.is_tracked(cls(ctx))
    assert cls.__doc__.endswith(
        "Should not be used on its own, access it via :obj:`~vexosdk.vexo.Device`.")


@pytest.mark.parametrize("attr", sorted(FAMILIES))
@pytest.mark.parametrize("copier", [pickle.dumps, copy.copy, copy.deepcopy])
def test_pickle_and_copy_are_refused(attr, copier):
    obj = type_of(attr)(context._Context())
    with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
        copier(obj)


@pytest.mark.parametrize("attr", sorted(FAMILIES))
def test_device_attributes(attr):
    module, name, words, _ = FAMILIES[attr]
    cls = type_of(attr)
    device = vexo.Device()
    held = getattr(device, attr)
    assert type(held) is cls
    with pytest.raises(TypeError) as caught:
        setattr(device, attr, 1)
    assert str(caught.value) == f"Cannot convert int to vexosdk.{attr}.{name}"
    assert getattr(device, attr) is held

    class Sub(cls):
        pass

    other = Sub(None)
    setattr(device, attr, other)
    assert getattr(device, attr) is other
    setattr(device, attr, None)
    assert getattr(device, attr) is None
    setattr(device, attr, held)
    delattr(device, attr)
    assert getattr(device, attr) is None
    assert words in getattr(vexo.Device, attr).__doc__
    # The module binds the package's errors module.
    assert module.errors is errors
    device.finalize()


# attr -> (list method, count name, id name)
LISTS = {
    "bias": ("getBiasIds", "_Bias__getSupplyCount", "_Bias__getSupplyId"),
    "board": ("getBoardIds", "_Board__getCount", "_Board__getId"),
    "trigger": ("getModeIds", "_Trigger__getModeCount", "_Trigger__getModeId"),
    "pacer": ("getOptionIds", "_Pacer__getOptionCount", "_Pacer__getOptionId"),
    "cooling": ("getIds", "_Cooling__getCount", "_Cooling__getId"),
}


@pytest.mark.parametrize("attr", sorted(LISTS))
def test_identifier_lists_use_the_subclass_methods(attr):
    list_name, count_name, id_name = LISTS[attr]
    calls = []

    def count(self):
        calls.append("count")
        return self.n

    def id_of(self, i):
        calls.append(i)
        return "same" if i else "first"

    Sub = type("Sub", (type_of(attr),), {count_name: count, id_name: id_of})
    obj = Sub(None)
    obj.n = 3
    assert getattr(obj, list_name)() == ["first", "same", "same"]
    assert calls == ["count", 0, 1, 2]
    del calls[:]
    obj.n = 0
    assert getattr(obj, list_name)() == []
    assert calls == ["count"]
    # Only the count overridden: the library's id call raises and no list is returned.
    OnlyCount = type("OnlyCount", (type_of(attr),), {count_name: lambda self: 1})
    with pytest.raises(errors.VexoSdkInvalidOperationError, match=NOT_VALID):
        getattr(OnlyCount(vexo._contextOf(vexo.Device())), list_name)()


def test_build_revisions_through_the_subclass_count():
    class Empty(getattr(build_rev, "__BuildRev")):
        def _BuildRev__getCount(self):
            return 0

    assert Empty(None).get() == {}

    class One(getattr(build_rev, "__BuildRev")):
        def _BuildRev__getCount(self):
            return 1

        def _BuildRev__getId(self, i):
            return "USB"

    with pytest.raises(errors.VexoSdkInvalidOperationError, match=NOT_VALID):
        One(vexo._contextOf(vexo.Device())).get()


@pytest.mark.parametrize("record,module,fields,doc", [
    ("CoolingLimits", cooling, ("min", "max"),
     "Contains minimum and maximum temperature of cooling unit."),
    ("BiasRange", bias, ("min", "max"), "Contains minimum and maximum bias values."),
])
def test_records(record, module, fields, doc):
    cls = getattr(module, record)
    assert cls._fields == fields
    assert cls.__module__ == module.__name__
    assert cls.__doc__.startswith(doc)
    low, high = cls(-1.5, 2.5)
    assert (low, high) == (-1.5, 2.5)

"""vexosdk.monitor: monitor ids and values, and their events on the library's monitor thread.
Registrations need no device, so their ownership is checked without one; the events need a
second-family model in the library and run against the emulator's monitor records."""
import gc
import logging
import sys
import textwrap
import threading
import weakref

import numpy as np
import pytest

from conftest import WAIT
from vexosdk import context, errors, monitor, vexo

Monitor = getattr(monitor, "__Monitor")
SETTERS = ["setOnValueChangedCallback", "setOnAvailabilityChangedCallback"]


def unopened():
    return context._Context()


def registration(mon, monitorId, setter):
    return monitor._registrationOf(mon, monitorId, setter == SETTERS[1])


def annotations(record):
    # Written as strings; NamedTuple keeps them as forward references.
    return {k: getattr(v, "__forward_arg__", v) for k, v in record.__annotations__.items()}


def held_now():
    """Registrations held, once garbage of earlier tests is gone."""
    gc.collect()
    return context._heldCount()


def test_records():
    Value, Available = monitor.MonitorDataOnValueChanged, monitor.MonitorDataOnAvailabilityChanged
    assert Value._fields == ("id", "value", "isWarningConditionMet", "isErrorConditionMet")
    assert annotations(Value) == {"id": "str", "value": "int | float",
                                  "isWarningConditionMet": "bool", "isErrorConditionMet": "bool"}
    assert Available._fields == ("id", "value")
    assert annotations(Available) == {"id": "str", "value": "int | float | None"}
    assert Value.__doc__.startswith("Contains information about a monitor retrieved on value change.")
    assert Available.__doc__.startswith(
        "Contains information about a monitor retrieved on availability change.")


class Listing(Monitor):
    """Answers the private queries; records them."""

    def _Monitor__getCount(self):
        self.calls.append("count")
        return len(self.ids)

    def _Monitor__getId(self, index):
        self.calls.append(index)
        return self.ids[index]

    def _Monitor__getDataType(self, monId):
        self.calls.append(("type", monId))
        return self.types[monId]


def listing(ids=(), types=None):
    obj = Listing(unopened())
    obj.ids, obj.types, obj.calls = list(ids), dict(types or {}), []
    return obj


def test_ids_through_the_private_queries():
    mon = listing(["B", "A", "B"])
    assert mon.getIds() == ["B", "A", "B"]
    assert mon.calls == ["count", 0, 1, 2]
    empty = listing()
    assert empty.getIds() == [] and empty.calls == ["count"]


def test_fetch_follows_the_data_type():
    mon = listing(types={"F": "float", "I": "int", "X": "bool"})
    for monId in ("F", "I"):
        # The type decides which fetch reaches the library.
        with pytest.raises(errors.VexoSdkInvalidOperationError, match="^Context is not valid$"):
            mon.fetchValue(monId)
    assert mon.fetchValue("X") is None
    assert mon.calls == [("type", "F"), ("type", "I"), ("type", "X")]


class Encodes:
    def __init__(self, result):
        self.result = result

    def encode(self, encoding):
        assert encoding == "utf-8"
        return self.result


@pytest.mark.parametrize("setter", SETTERS)
@pytest.mark.parametrize("monitorId,func,exception,text", [
    ("A\0x", print, ValueError, "monitorId contains a NUL character"),
    (b"A", print, AttributeError, "'bytes' object has no attribute 'encode'"),
    (Encodes("A"), print, TypeError, "Expected bytes, got str"),
    ("A", 3, TypeError, "func must be callable or None, not int"),
    ("A", "print", TypeError, "func must be callable or None, not str"),
])
def test_setter_refusals_change_nothing(setter, monitorId, func, exception, text):
    mon = Monitor(unopened())
    getattr(mon, setter)("A", len)
    held = held_now()
    with pytest.raises(exception) as caught:
        getattr(mon, setter)(monitorId, func)
    assert str(caught.value) == text
    assert context._heldCount() == held
    assert registration(mon, "A", setter).func is len


@pytest.mark.parametrize("setter", SETTERS)
def test_replacing_releases_the_earlier_function(setter):
    mon = Monitor(unopened())
    held = held_now()

    def f(record):
        pass

    def g(record):
        pass

    before = sys.getrefcount(f)
    getattr(mon, setter)("A", f)
    assert sys.getrefcount(f) > before
    getattr(mon, setter)(monitorId="A", func=g)
    assert sys.getrefcount(f) == before
    assert registration(mon, "A", setter).func is g
    assert context._heldCount() == held + 1
    getattr(mon, setter)(Encodes(bytearray(b"B")), f)
    assert registration(mon, "B", setter).func is f
    assert context._heldCount() == held + 2


@pytest.mark.parametrize("setter", SETTERS)
def test_none_removes_the_registration(setter):
    mon = Monitor(unopened())
    held = held_now()
    getattr(mon, setter)("A", print)
    getattr(mon, setter)("A", None)
    assert registration(mon, "A", setter) is None
    assert context._heldCount() == held
    # Removed from the library too: a second removal finds nothing there.
    kind = "value changed" if setter == SETTERS[0] else "availability changed"
    with pytest.raises(errors.VexoSdkInvalidArgumentError) as caught:
        getattr(mon, setter)("A", None)
    assert caught.value.args == (f'On {kind} callback not found for monitor "A"',)


def test_the_two_events_are_registered_apart():
    mon = Monitor(unopened())
    mon.setOnValueChangedCallback("A", print)
    mon.setOnAvailabilityChangedCallback("A", len)
    mon.setOnValueChangedCallback("A", None)
    assert registration(mon, "A", SETTERS[1]).func is len


class Function:
    def __call__(self, record):
        pass


def registered_on(device, ids):
    """Registers one function for both events of `ids`; returns a weak reference to it."""
    function = Function()
    for setter, monitorId in zip(SETTERS, ids):
        getattr(device.monitor, setter)(monitorId, function)
    return weakref.ref(function)


def test_finalize_removes_the_librarys_registrations_then_the_functions():
    device = vexo.Device()
    held = held_now()
    probe = registered_on(device, "AB")
    device.finalize()
    assert probe() is None
    assert context._heldCount() == held
    for setter, monitorId in zip(SETTERS, "AB"):
        with pytest.raises(errors.VexoSdkInvalidArgumentError, match="callback not found"):
            getattr(device.monitor, setter)(monitorId, None)
    device.finalize()


def test_releasing_the_object_drops_its_functions():
    device = vexo.Device()
    held = held_now()
    probe = registered_on(device, "AA")
    del device.monitor
    gc.collect()
    assert probe() is None
    assert context._heldCount() == held


# --- Against the emulator ---------------------------------------------------------------------

# Second family: a float monitor and the ADC item behind it, a second one as a sentinel.
SECOND = {"monitor": "U_VMON", "adc": "V_MON", "other": "T_SENS", "other_adc": "TSENS_TEMP"}
FLAGS = {(0, 0): 0x09, (1, 0): 0x0B, (0, 1): 0x0D, (1, 1): 0x0F}
UNAVAILABLE = 0x08


class Events:
    """Collects a function's records with the thread they came on; bounded waits."""

    def __init__(self, fail=False):
        self.records = []
        self.threads = set()
        self.fail = fail
        self._changed = threading.Condition()

    def __call__(self, record):
        with self._changed:
            self.records.append(record)
            self.threads.add(threading.get_ident())
            self._changed.notify_all()
        if self.fail:
            raise RuntimeError(f"broken {len(self.records)}")

    def wait(self, count):
        with self._changed:
            assert self._changed.wait_for(lambda: len(self.records) >= count, WAIT), self.records
            return list(self.records)


def second_family(open_device, device_type, before=None):
    device, index = open_device(device_type, before=before)
    emulator = open_device.emulator
    return device, index, emulator, emulator.adc_index(index, SECOND["adc"]), \
        emulator.adc_index(index, SECOND["other_adc"])


@pytest.mark.parametrize("device_type", [3, 7])
def test_ids_and_fetches(open_device, device_type):
    device, index = open_device(device_type)
    ids = device.monitor.getIds()
    assert SECOND["monitor"] in ids and all(type(i) is str for i in ids)
    open_device.emulator.set_adc(index, SECOND["adc"], 0.1)
    value = device.monitor.fetchValue(SECOND["monitor"])
    assert type(value) is float and value == float(np.float32(0.1)) and value != 0.1
    ints = [i for i in ids if device.monitor._Monitor__getDataType(i) == "int"]
    for monId in ints:
        assert type(device.monitor.fetchValue(monId)) is int
    with pytest.raises(errors.VexoSdkInvalidArgumentError) as caught:
        device.monitor.fetchValue("no such monitor")
    assert caught.value.args == ('Monitor "no such monitor" is invalid',)


def test_first_family_fetches(open_device):
    device, index = open_device(5)
    assert "T_FPGA" in device.monitor.getIds()
    open_device.emulator.set_adc(index, "FPGA_TEMP", 42.5)
    assert device.monitor.fetchValue("T_FPGA") == 42.5


@pytest.mark.parametrize("device_type", [3, 7])
def test_value_records_with_their_flags_off_the_main_thread(open_device, device_type):
    device, index, emulator, adc, _ = second_family(open_device, device_type)
    events = Events()
    device.monitor.setOnValueChangedCallback(SECOND["monitor"], events)
    for n, flags in enumerate(FLAGS.values()):
        emulator.push_monitor_record(index, adc, flags, 0.1 * (n + 1), n)
    records = events.wait(len(FLAGS))
    assert [(r.isWarningConditionMet, r.isErrorConditionMet) for r in records] == list(FLAGS)
    for n, record in enumerate(records):
        assert type(record) is monitor.MonitorDataOnValueChanged
        assert record.id == SECOND["monitor"]
        assert record.value == float(np.float32(0.1 * (n + 1)))
        assert type(record.isWarningConditionMet) is int and type(record.isErrorConditionMet) is int
    assert threading.get_ident() not in events.threads


@pytest.mark.parametrize("device_type", [3, 7])
def test_unavailable_gives_none_and_unregistered_ids_call_nothing(open_device, device_type):
    device, index, emulator, adc, other = second_family(open_device, device_type)
    values, availability = Events(), Events()
    device.monitor.setOnValueChangedCallback(SECOND["monitor"], values)
    device.monitor.setOnAvailabilityChangedCallback(SECOND["monitor"], availability)
    device.monitor.setOnValueChangedCallback("no such monitor", values)
    emulator.push_monitor_record(index, other, FLAGS[0, 0], 1.0)     # nobody registered
    emulator.push_monitor_record(index, adc, UNAVAILABLE, 0.0)
    emulator.push_monitor_record(index, adc, FLAGS[0, 0], 2.0)
    assert availability.wait(1) == [(SECOND["monitor"], None)]
    # Records are handled in order on one thread: the first one has been passed over.
    assert [r.value for r in values.wait(1)] == [2.0]


@pytest.mark.parametrize("device_type", [3, 7])
def test_replaced_and_removed_functions_are_not_called(open_device, device_type):
    device, index, emulator, adc, other = second_family(open_device, device_type)
    f, g, sentinel = Events(), Events(), Events()
    before = sys.getrefcount(f)
    device.monitor.setOnValueChangedCallback(SECOND["monitor"], f)
    device.monitor.setOnValueChangedCallback(SECOND["monitor"], g)
    assert sys.getrefcount(f) == before
    device.monitor.setOnValueChangedCallback(SECOND["other"], sentinel)
    emulator.push_monitor_record(index, adc, FLAGS[0, 0], 1.0)
    emulator.push_monitor_record(index, other, FLAGS[0, 0], 1.0)
    sentinel.wait(1)
    assert len(g.records) == 1 and f.records == []
    device.monitor.setOnValueChangedCallback(SECOND["monitor"], None)
    emulator.push_monitor_record(index, adc, FLAGS[0, 0], 2.0)
    emulator.push_monitor_record(index, other, FLAGS[0, 0], 2.0)
    sentinel.wait(2)
    assert len(g.records) == 1


@pytest.mark.parametrize("device_type", [3, 7])
def test_a_raising_function_is_logged_once_and_still_called(open_device, device_type, vexo_log):
    device, index, emulator, adc, _ = second_family(open_device, device_type)
    broken = Events(fail=True)
    device.monitor.setOnValueChangedCallback(SECOND["monitor"], broken)
    for n in range(3):
        emulator.push_monitor_record(index, adc, FLAGS[0, 0], float(n))
    broken.wait(3)
    reg = monitor._registrationOf(device.monitor, SECOND["monitor"])
    for _ in range(int(WAIT * 20)):
        if reg.failures == 3:
            break
        threading.Event().wait(0.05)
    assert reg.failures == 3
    logged = [m for m in vexo_log.messages() if m.startswith("Monitor callback for")]
    assert logged == [f'Monitor callback for "{SECOND["monitor"]}" failed; later failures of '
                      'this registration are counted, not logged']


@pytest.mark.parametrize("device_type", [3, 7])
@pytest.mark.parametrize("release", ["finalize", "delete"])
def test_releasing_while_records_flow(open_device, device_type, release):
    device, index, emulator, adc, _ = second_family(open_device, device_type)
    events = Events()
    probe = weakref.ref(events)
    device.monitor.setOnValueChangedCallback(SECOND["monitor"], events)
    emulator.repeat_monitor_record(index, adc, FLAGS[1, 0], 3.0)
    events.wait(3)
    records = events.records
    if release == "finalize":
        device.finalize()
    else:
        del device.monitor
        gc.collect()
    del events
    # Gone once an event that found it before the release has returned: no later event can
    # reach it, while records keep arriving.
    for _ in range(int(WAIT * 100)):
        gc.collect()
        if probe() is None:
            break
        threading.Event().wait(0.01)
    assert probe() is None
    count = len(records)
    emulator.push_monitor_record(index, adc, FLAGS[0, 0], 4.0)
    emulator.stop_monitor_records(index)
    assert device.isOpened()
    assert len(records) == count


@pytest.mark.parametrize("device_type", [3, 7])
def test_set_before_open(open_device, device_type):
    events = Events()
    device, index, emulator, adc, _ = second_family(
        open_device, device_type,
        before=lambda d: d.monitor.setOnValueChangedCallback(SECOND["monitor"], events))
    emulator.push_monitor_record(index, adc, FLAGS[0, 0], 5.0)
    assert events.wait(1)[0].value == 5.0


@pytest.mark.parametrize("device_type", [3, 7])
def test_closing_inside_a_callback_is_refused_there(open_device, device_type):
    device, index, emulator, adc, _ = second_family(open_device, device_type)
    outcomes = Events()

    def close_here(record):
        try:
            device.close()
            outcomes("closed")
        except errors.VexoSdkInvalidOperationError as e:
            outcomes(type(e).__name__)

    device.monitor.setOnValueChangedCallback(SECOND["monitor"], close_here)
    emulator.push_monitor_record(index, adc, FLAGS[0, 0], 1.0)
    assert outcomes.wait(1) == ["VexoSdkInvalidOperationError"]
    assert device.isOpened()


@pytest.mark.parametrize("device_type", [3, 7])
def test_exiting_while_records_stream(python_run, detectors, device_type):
    # No close, no finalize: the package's exit hook shuts the callbacks out and closes the
    # device while records keep coming.
    serial = f"MONEXIT{device_type}"
    index = detectors(f"type={device_type},serial={serial},items=1")
    emulator = detectors.emulator
    try:
        emulator.repeat_monitor_record(index, emulator.adc_index(index, SECOND["adc"]),
                                       FLAGS[0, 0], 1.0)
    except RuntimeError:
        pass  # no ADC items without a model: the child's open says so
    code = textwrap.dedent(f"""
        import threading
        from vexosdk import errors, vexo
        device = vexo.Device()
        try:
            device.open("usb:sn:{serial}")
        except errors.VexoSdkInternalException as e:
            print("skip:", e)
            raise SystemExit(0)
        seen = threading.Event()
        device.monitor.setOnValueChangedCallback("{SECOND["monitor"]}", lambda r: seen.set())
        assert seen.wait({WAIT})
        print("leaving")
    """)
    result = python_run(code)
    emulator.stop_monitor_records(index)
    if result.stdout.startswith("skip:"):
        pytest.skip(result.stdout.strip())
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["leaving"]
    assert "Fatal Python error" not in result.stderr


@pytest.mark.parametrize("setter", SETTERS)
def test_a_failing_event_is_logged_once_then_counted(setter, vexo_log):
    # Without an event handle the first getter fails: the event ends before the function, the
    # failure is logged once for the registration and counted afterwards, nothing escapes.
    mon = Monitor(unopened())
    called = []
    getattr(mon, setter)("A", called.append)
    threads = [threading.Thread(target=monitor._fireWithoutEvent,
                                args=(mon, "A", setter == SETTERS[1])) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(WAIT)
    assert called == []
    assert registration(mon, "A", setter).failures == 4
    logged = [r for r in vexo_log.records if r.getMessage().startswith("Monitor callback for")]
    assert [r.getMessage() for r in logged] == [
        'Monitor callback for "A" failed; later failures of this registration are counted, '
        'not logged']
    assert logged[0].exc_info[0] is errors.VexoSdkPointerException
    # A new registration starts its own count; an event for a removed one finds nothing.
    getattr(mon, setter)("A", called.append)
    assert registration(mon, "A", setter).failures == 0
    getattr(mon, setter)("A", None)
    assert monitor._fireWithoutEvent(mon, "A", setter == SETTERS[1]) is False


@pytest.mark.parametrize("ending", ["exit", "finalize"])
def test_events_racing_the_end(python_run, ending):
    # Threads run the event callback back to back while the main thread finalises the Device
    # or leaves the interpreter; no event may reach a released function or a finalising one.
    result = python_run(textwrap.dedent(f"""
        import gc, threading, weakref
        from vexosdk import monitor, vexo
        device = vexo.Device()
        class Function:
            def __call__(self, record):
                pass
        function = Function()
        probe = weakref.ref(function)
        device.monitor.setOnValueChangedCallback("A", function)
        device.monitor.setOnAvailabilityChangedCallback("A", function)
        del function
        fired = threading.Semaphore(0)
        def fire(availability):
            while True:
                monitor._fireWithoutEvent(device.monitor, "A", availability)
                fired.release()
        for availability in (False, True) * 2:
            threading.Thread(target=fire, args=(availability,), daemon=True).start()
        for _ in range(200):
            assert fired.acquire(timeout={WAIT})
        if "{ending}" == "finalize":
            device.finalize()
            reg = monitor._registrationOf(device.monitor, "A")
            for _ in range(200):
                assert fired.acquire(timeout={WAIT})
            # An event that found the function before finalize may still be running it; none
            # started later finds it, so it goes once those few have returned.
            for _ in range({int(WAIT * 100)}):
                gc.collect()
                if probe() is None:
                    break
                threading.Event().wait(0.01)
            print("released" if probe() is None and reg is None else "kept")
        print("leaving")
    """))
    assert result.returncode == 0, result.stderr
    assert "Fatal Python error" not in result.stderr
    expected = ["released", "leaving"] if ending == "finalize" else ["leaving"]
    assert result.stdout.split() == expected


def test_closing_on_a_library_thread_is_refused_there(vexo_log):
    # Closing waits for the library's threads, so it is refused on them: here inside the log
    # bridge on the "Logger" thread, as inside a monitor event on the "SDK monitor" thread.
    device = vexo.Device()
    outcome = []
    done = threading.Event()

    class Closer(logging.Handler):
        def emit(self, record):
            if "close-me" in record.getMessage() and not done.is_set():
                try:
                    device.close()
                    outcome.append("closed")
                except errors.VexoSdkInvalidOperationError as e:
                    outcome.append(e.args)
                done.set()

    closer = Closer()
    logging.getLogger("vexosdk").addHandler(closer)
    try:
        with pytest.raises(errors.VexoSdkInvalidArgumentError):
            device.open("close-me")
        assert done.wait(WAIT)
    finally:
        logging.getLogger("vexosdk").removeHandler(closer)
    assert outcome == [("Device cannot be closed from a callback on the library's own thread",)]


def test_the_emulators_adc_index(detectors):
    # What the event tests above rely on, checked while the models are still missing.
    emulator = detectors.emulator
    index = detectors("type=3,serial=ADCIDX")
    first = emulator.add_adc(index, "ADC_A", 1.0, 0.0, 2.0)
    second = emulator.add_adc(index, "ADC_B", 1.0, 0.0, 2.0)
    assert (emulator.adc_index(index, "ADC_A"), emulator.adc_index(index, "ADC_B")) == \
        (first, second)
    assert second == first + 1
    with pytest.raises(RuntimeError, match="ADC_C"):
        emulator.adc_index(index, "ADC_C")
    emulator.repeat_monitor_record(index, second, FLAGS[0, 0], 1.0)
    emulator.stop_monitor_records(index)

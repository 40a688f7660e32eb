"""Trigger and shutter: mode lists, selection, shutter durations as the device counts them,
and the software trigger's failures, each with its own text after the pause."""
import math
import threading

import pytest

from conftest import DEVICE_TYPES, FIRST_FAMILY, SECOND_FAMILY, WAIT, skip_until_offered
from vexosdk import errors, trigger, vexo

SOFTWARE = "software-start-shutter-duration"
HARDWARE = "hardware-start-shutter-duration"
MODES = {
    1: [SOFTWARE],
    2: [SOFTWARE, HARDWARE, "hardware-start-hardware-stop:level",
        "hardware-start-hardware-stop:edge"],
    3: [SOFTWARE, HARDWARE],
}
for t in (4, 5, 6):
    MODES[t] = MODES[2]
for t in (7, 8):
    MODES[t] = MODES[3]


class PausingTime:
    """A stand-in for the module global `time`: records each pause and runs `during()` in it."""

    def __init__(self, during=None):
        self.pauses = []
        self.during = during

    def sleep(self, seconds):
        self.pauses.append(seconds)
        if self.during is not None:
            self.during()


def test_a_failed_trigger_pauses_through_the_module_time_then_raises_its_own_text(monkeypatch):
    device = vexo.Device()
    assert trigger.time.__name__ == "time"
    # During the pause the same thread's calls replace the context's text: a success clears
    # it, a failure sets another. The trigger still reports its own failure.
    for during in (device.isOpened, lambda: pytest.raises(errors.VexoSdkInvalidArgumentError,
                                                          device.open, "bad locator")):
        pausing = PausingTime(during)
        monkeypatch.setattr(trigger, "time", pausing)
        with pytest.raises(errors.VexoSdkInvalidOperationError) as caught:
            device.trigger.trigger()
        assert caught.value.args == ("Context is not valid",)
        assert pausing.pauses == [0.01]
        assert type(pausing.pauses[0]) is float
    # A pause that raises ends the call with its own exception.

    class Interrupted:
        @staticmethod
        def sleep(seconds):
            raise KeyboardInterrupt

    monkeypatch.setattr(trigger, "time", Interrupted)
    with pytest.raises(KeyboardInterrupt):
        device.trigger.trigger()
    device.finalize()


def test_only_the_trigger_pauses(monkeypatch):
    device = vexo.Device()
    pausing = PausingTime()
    monkeypatch.setattr(trigger, "time", pausing)
    for call in (device.trigger.getModeIds, lambda: device.trigger.selectMode(SOFTWARE),
                 lambda: device.trigger.setShutterDuration(1.0)):
        with pytest.raises(errors.VexoSdkInvalidOperationError):
            call()
    assert pausing.pauses == []
    device.finalize()


class Busy:
    """Another thread that keeps making successful calls on `device` until stopped."""

    def __init__(self, call):
        self.call = call
        self.stop = threading.Event()
        self.running = threading.Event()
        self.count = 0
        self.failure = None
        self.thread = threading.Thread(target=self.run)

    def run(self):
        try:
            while not self.stop.is_set():
                self.call()
                self.count += 1
                self.running.set()
        except BaseException as e:
            self.failure = e

    def __enter__(self):
        self.thread.start()
        # The other thread's calls are under way before the caller's begin.
        assert self.running.wait(WAIT) or self.failure is not None
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(WAIT)
        assert not self.thread.is_alive()
        assert self.failure is None


def test_another_threads_successes_leave_the_trigger_text_alone():
    device = vexo.Device()
    with Busy(device.isOpened) as busy:
        for _ in range(20):
            with pytest.raises(errors.VexoSdkInvalidOperationError) as caught:
                device.trigger.trigger()
            assert caught.value.args == ("Context is not valid",)
    assert busy.count > 0
    device.finalize()


# --- Over an emulated detector ------------------------------------------------------------

@pytest.mark.parametrize("device_type", DEVICE_TYPES)
def test_mode_list_and_selection(open_detector, device_type):
    t = open_detector(device_type).device.trigger
    skip_until_offered(t.getModeIds, "trigger modes")
    assert t.getModeIds() == MODES[device_type]
    count = len(MODES[device_type])
    for index in (count, -1):
        with pytest.raises(errors.VexoSdkInvalidArgumentError) as caught:
            t._Trigger__getModeId(index)
        assert caught.value.args == ("Trigger mode out of range",)
    assert t._Trigger__getModeId(count - 0.5) == MODES[device_type][-1]
    for mode in MODES[device_type]:
        assert t.selectMode(modeId=mode) is None
    for unknown in ("software-start", SOFTWARE.upper(), SOFTWARE + "x"):
        with pytest.raises(errors.VexoSdkInvalidArgumentError) as caught:
            t.selectMode(unknown)
        assert caught.value.args == ("Trigger mode out of range",)
    # The library sees the text up to a NUL character.
    assert t.selectMode(SOFTWARE + "\0tail") is None


# duration -> device ticks of 25 ns (None: refused, the device's value unchanged)
DURATIONS = [(1, 40_000_000), (0.5, 20_000_000), (53, 2_120_000_000), (54, None), (1e39, None),
             (-1, None), (-1e-9, None), (math.nan, None), (math.inf, None), (-math.inf, None)]


@pytest.mark.parametrize("device_type", DEVICE_TYPES)
def test_shutter_durations(open_detector, device_type):
    opened = open_detector(device_type)
    t = opened.device.trigger
    skip_until_offered(t.getModeIds, "trigger modes")
    t.selectMode(SOFTWARE)
    first = device_type in FIRST_FAMILY
    if first:
        assert opened.emulator.get_state(opened.index, "TPX_SHUT_DUR") == 0
    t.setShutterDuration(0.25)
    before = 10_000_000
    for duration, ticks in DURATIONS:
        if not first and ticks is None and math.isfinite(duration) and duration > 0:
            continue  # the second family counts the time itself; no encoding to overflow
        if ticks is None:
            with pytest.raises(errors.VexoSdkInvalidArgumentError):
                t.setShutterDuration(duration)
        else:
            assert t.setShutterDuration(duration) is None
        if first:
            expected = before if ticks is None else ticks
            assert opened.emulator.get_state(opened.index, "TPX_SHUT_DUR") == expected, duration
            before = expected
    with pytest.raises(TypeError):
        t.setShutterDuration("1")


@pytest.mark.parametrize("device_type", DEVICE_TYPES)
def test_trigger_failures_keep_their_own_text(open_detector, device_type, monkeypatch):
    opened = open_detector(device_type)
    d = opened.device
    if device_type in FIRST_FAMILY:
        skip_until_offered(d.trigger.trigger, "the software trigger")
    unselected = ("Trigger mode not selected" if device_type in (1,) + SECOND_FAMILY
                  else "Not supported in current trigger mode")
    cases = [(None, unselected), (SOFTWARE, "Acquisition not started")]
    if device_type != 1:
        cases.append((HARDWARE, "Not supported in current trigger mode"))
    # The pause runs a successful call on the same thread, another thread succeeds throughout.
    pausing = PausingTime(d.trigger.getModeIds)
    monkeypatch.setattr(trigger, "time", pausing)
    with Busy(d.trigger.getModeIds):
        for mode, text in cases:
            if mode is not None:
                d.trigger.selectMode(mode)
            with pytest.raises(errors.VexoSdkInternalException) as caught:
                d.trigger.trigger()
            assert caught.value.args == (text,), mode
    assert pausing.pauses == [0.01] * len(cases)

"""Faults that show in whole processes: each scenario runs in its own interpreter, with a time
limit, against the session's emulated detectors."""
import textwrap

import pytest

PRELUDE = textwrap.dedent("""
    import gc, logging, sys, threading, weakref
    from vexosdk import context, errors, vexo
    WAIT = 20
    def failing_open(device, locator):
        try:
            device.open(locator)
        except (errors.VexoSdkInvalidArgumentError, errors.VexoSdkInvalidOperationError,
                errors.VexoSdkInternalException):
            pass
""")


def run(python_run, body, before=""):
    result = python_run(textwrap.dedent(before) + PRELUDE + textwrap.dedent(body))
    assert "Fatal Python error" not in result.stderr
    assert "terminate called" not in result.stderr
    return result


def test_dropping_a_device_during_a_log_flood(python_run):
    # Deleting the context waits until the "Logger" thread has delivered the queued lines, and
    # each of them needs the interpreter lock.
    result = run(python_run, """
        logging.getLogger("vexosdk").addHandler(logging.NullHandler())
        logging.getLogger("vexosdk").setLevel(logging.DEBUG)
        for round in range(5):
            device = vexo.Device()
            for i in range(2000):
                failing_open(device, "flood")
            del device
        print("dropped")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["dropped"]


def test_exit_with_a_live_device_an_open_detector_and_queued_lines(python_run, detectors):
    detectors.refuse_state_list(detectors("type=5,serial=EXIT1"))
    # Registered before the package is imported, the check runs after the package's hook.
    before = """
        import atexit
        def after_exit_hook():
            try:
                device.isOpened()
            except errors.VexoSdkPointerException as e:
                print("after:", type(e).__name__)
        atexit.register(after_exit_hook)
    """
    result = run(python_run, before=before, body="""
        logging.getLogger("vexosdk").addHandler(logging.NullHandler())
        idle = vexo.Device()
        device = vexo.Device()
        failing_open(device, "usb:sn:EXIT1")
        assert device.isOpened()
        for i in range(2000):
            failing_open(device, "usb:sn:EXIT1")
        print("leaving")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == ["leaving", "after: VexoSdkPointerException"]
    assert "Exception ignored" not in result.stderr


def test_a_device_released_on_a_library_thread_closes_on_the_main_thread(python_run, detectors):
    detectors.refuse_state_list(detectors("type=5,serial=LIB1"))
    result = run(python_run, """
        closed = threading.Event()
        class Recording(vexo.Device):
            def close(self):
                closed.set()
                super().close()
        keep = [Recording()]
        failing_open(keep[0], "usb:sn:LIB1")
        assert keep[0].isOpened()
        class Dropper(logging.Handler):
            def emit(self, record):
                # On the device's own "Logger" thread: the last reference goes here.
                if "Device is already opened" in record.getMessage() and keep:
                    keep.pop()
        logging.getLogger("vexosdk").addHandler(Dropper())
        failing_open(keep[0], "usb:sn:LIB1")
        for i in range(WAIT * 20):
            if closed.wait(0.05):
                break
        print("closed" if closed.is_set() else "not closed")
        again = vexo.Device()
        failing_open(again, "usb:sn:LIB1")
        print("reopened" if again.isOpened() else "not reopened")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["closed", "reopened"]


def test_each_thread_reads_its_own_failure(python_run):
    # One thread's failing calls against another's successful ones on the same context: the
    # text fetched after a failure is the failure's own.
    result = run(python_run, """
        device = vexo.Device()
        stop = threading.Event()
        def succeed():
            while not stop.is_set():
                device.isOpened()
        helpers = [threading.Thread(target=succeed) for _ in range(2)]
        for t in helpers:
            t.start()
        wrong = []
        for i in range(3000):
            try:
                device.open(f"race-{i}")
            except errors.VexoSdkInvalidArgumentError as e:
                if e.args != (f'Invalid device locator "race-{i}"',):
                    wrong.append(e.args)
        stop.set()
        for t in helpers:
            t.join(WAIT)
        print(len(wrong), wrong[:3])
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "0 []"


def test_finalize_during_deliveries_calls_nothing_released(python_run):
    result = run(python_run, """
        device = vexo.Device()
        released = threading.Event()
        delivered = threading.Event()
        late = []
        class Receiver:
            def __call__(self, line):
                if released.is_set():
                    late.append(line)
                delivered.set()
        receiver = Receiver()
        gone = weakref.ref(receiver)
        before = context._heldCount()
        context._holdLogFunction(vexo._contextOf(device), receiver)
        del receiver
        stop = threading.Event()
        def flood():
            while not stop.is_set():
                failing_open(device, "flood")
        thread = threading.Thread(target=flood)
        thread.start()
        assert delivered.wait(WAIT)
        device.finalize()
        released.set()
        for i in range(2000):
            failing_open(device, "after")
        stop.set()
        thread.join(WAIT)
        gc.collect()
        print(gone() is None, context._heldCount() == before, late)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "True True []"


def test_a_device_collected_while_its_logging_is_locked(python_run):
    # The cycle collector may release a Device anywhere, here while this thread holds the lock
    # that the Logger thread's next line needs; deleting the context joins that thread.
    result = run(python_run, """
        class Blocking(logging.Handler):
            def emit(self, record):
                pass
        handler = Blocking()
        logging.getLogger("vexosdk").addHandler(handler)
        logging.getLogger("vexosdk").setLevel(logging.DEBUG)
        class Cyclic(vexo.Device):
            pass
        for round in range(3):
            device = Cyclic()
            device.me = device
            for i in range(500):
                failing_open(device, "flood")
            del device
            handler.acquire()
            gc.collect()
            handler.release()
        print("collected")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["collected"]

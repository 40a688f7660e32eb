"""Shared fixtures of the Python package's tests.

The tests run under the emulator's launcher (scripts/pytest), which supplies umockdev. One
emulator serves the whole session through its C interface (ctypes); each test attaches the
detectors it needs and they are unplugged when it ends.
"""
import ctypes
import logging
import os
import pathlib
import subprocess
import sys
import threading

import pytest

BUILD_DIR = pathlib.Path(os.environ["VEXO_BUILD_DIR"])
PYTHON_DIR = BUILD_DIR / "python"

# Bound of every wait in these tests, in seconds.
WAIT = 20.0
# Bound of every subprocess.
SUBPROCESS_LIMIT = 120.0


class Emulator:
    """The session's emulated detectors (emulator/include/vexo_emu/emulator_c.h)."""

    def __init__(self):
        lib = ctypes.CDLL(str(BUILD_DIR / "emulator" / "libvexo_emulator_c.so"))
        lib.vexo_emu_last_error.restype = ctypes.c_char_p
        lib.vexo_emu_new.restype = ctypes.c_void_p
        lib.vexo_emu_delete.argtypes = [ctypes.c_void_p]
        lib.vexo_emu_root_dir.argtypes = [ctypes.c_void_p]
        lib.vexo_emu_root_dir.restype = ctypes.c_char_p
        lib.vexo_emu_attach.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        lib.vexo_emu_unplug.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.vexo_emu_stall_request.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                               ctypes.c_int, ctypes.c_int, ctypes.c_uint32]
        lib.vexo_emu_control_count.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        lib.vexo_emu_control_count.restype = ctypes.c_long
        self._lib = lib
        self._emu = lib.vexo_emu_new()
        if not self._emu:
            raise RuntimeError(lib.vexo_emu_last_error().decode())
        self.root = lib.vexo_emu_root_dir(self._emu).decode()

    def _check(self, result):
        if result < 0:
            raise RuntimeError(self._lib.vexo_emu_last_error().decode(errors="replace"))
        return result

    def attach(self, profile):
        if isinstance(profile, str):
            profile = profile.encode()
        return self._check(self._lib.vexo_emu_attach(self._emu, profile))

    def unplug(self, device):
        self._check(self._lib.vexo_emu_unplug(self._emu, device))

    def stall_request(self, device, request_type, request, times=-1, status_word=0):
        self._check(self._lib.vexo_emu_stall_request(self._emu, device, request_type, request,
                                                     times, status_word))

    def control_count(self, device, request=-1):
        return self._check(self._lib.vexo_emu_control_count(self._emu, device, request))

    def close(self):
        self._lib.vexo_emu_delete(self._emu)
        self._emu = None


@pytest.fixture(scope="session")
def emulator():
    emu = Emulator()
    yield emu
    emu.close()


@pytest.fixture
def detectors(emulator):
    """attach(profile) -> device index; every detector attached is unplugged after the test."""
    attached = []

    def attach(profile):
        index = emulator.attach(profile)
        attached.append(index)
        return index

    def refuse_state_list(index):
        """Every state request of the detector stalls, leaving no status word ("Unknown error -
        last error is zero"): its device model cannot initialise, so opening it fails after the
        connection was made."""
        emulator.stall_request(index, -1, 0x03)

    attach.emulator = emulator
    attach.refuse_state_list = refuse_state_list
    yield attach
    for index in attached:
        emulator.unplug(index)


class LogCapture(logging.Handler):
    """The records of the logger "vexosdk", with bounded waits for them."""

    def __init__(self):
        super().__init__(level=logging.DEBUG)
        self.records = []
        self._changed = threading.Condition()

    def emit(self, record):
        with self._changed:
            self.records.append(record)
            self._changed.notify_all()

    def messages(self, level=None):
        with self._changed:
            return [r.getMessage() for r in self.records if level is None or r.levelno == level]

    def wait_for(self, predicate, timeout=WAIT):
        """Waits until predicate(message) holds for a record; returns that record."""
        with self._changed:
            found = []

            def seen():
                found[:] = [r for r in self.records if predicate(r.getMessage())]
                return bool(found)

            if not self._changed.wait_for(seen, timeout):
                raise AssertionError(
                    f"no matching log line within {timeout} s; got {self.messages_unlocked()}")
            return found[0]

    def messages_unlocked(self):
        return [r.getMessage() for r in self.records]


@pytest.fixture
def vexo_log():
    logger = logging.getLogger("vexosdk")
    capture = LogCapture()
    old_level = logger.level
    logger.setLevel(logging.DEBUG)
    logger.addHandler(capture)
    yield capture
    logger.removeHandler(capture)
    logger.setLevel(old_level)


def run_python(code, emulator, timeout=SUBPROCESS_LIMIT):
    """Runs `code` with the system interpreter against the session's detectors; returns the
    completed process (text output)."""
    env = dict(os.environ)
    env["PYTHONPATH"] = str(PYTHON_DIR)
    env["UMOCKDEV_DIR"] = emulator.root
    return subprocess.run([sys.executable, "-P", "-c", code], env=env, cwd=str(BUILD_DIR),
                          capture_output=True, text=True, timeout=timeout)


@pytest.fixture
def python_run(emulator):
    return lambda code, timeout=SUBPROCESS_LIMIT: run_python(code, emulator, timeout)

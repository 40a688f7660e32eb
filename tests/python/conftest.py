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
        named = [ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p]
        lib.vexo_emu_get_state.argtypes = named + [ctypes.POINTER(ctypes.c_int32)]
        lib.vexo_emu_set_state.argtypes = named + [ctypes.c_int32]
        lib.vexo_emu_set_adc.argtypes = named + [ctypes.c_float]
        lib.vexo_emu_set_version.argtypes = named + [ctypes.c_char_p]
        lib.vexo_emu_command_count.argtypes = named
        lib.vexo_emu_command_count.restype = ctypes.c_long
        lib.vexo_emu_clear_faults.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.vexo_emu_kolp_get_bias.argtypes = [ctypes.c_void_p, ctypes.c_int,
                                               ctypes.POINTER(ctypes.c_float)]
        lib.vexo_emu_kolp_set_bias_range.argtypes = [ctypes.c_void_p, ctypes.c_int,
                                                     ctypes.c_float, ctypes.c_float]
        lib.vexo_emu_axi_set.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint32,
                                         ctypes.c_uint32]
        lib.vexo_emu_axi_get.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint32,
                                         ctypes.POINTER(ctypes.c_uint32)]
        lib.vexo_emu_axi_set_response.argtypes = [ctypes.c_void_p, ctypes.c_int,
                                                  ctypes.c_uint32, ctypes.c_uint]
        buffer_io = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_size_t, ctypes.c_void_p,
                     ctypes.c_size_t]
        for name in ("eeprom_read", "eeprom_write", "eeprom_security_read",
                     "eeprom_security_write", "flash_read", "flash_write"):
            getattr(lib, "vexo_emu_" + name).argtypes = buffer_io
        lib.vexo_emu_generic_flash_read.argtypes = buffer_io[:2] + buffer_io[3:]
        lib.vexo_emu_generic_flash_write.argtypes = buffer_io[:2] + buffer_io[3:]
        lib.vexo_emu_eeprom_set_busy_polls.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint,
                                                       ctypes.c_int]
        lib.vexo_emu_flash_set_layout.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint,
                                                  ctypes.c_uint]
        lib.vexo_emu_flash_fail_next.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint,
                                                 ctypes.c_int]
        lib.vexo_emu_generic_flash_set_layout.argtypes = [
            ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p, ctypes.POINTER(ctypes.c_uint32),
            ctypes.POINTER(ctypes.c_uint16), ctypes.c_size_t]
        lib.vexo_emu_generic_flash_set_info.argtypes = [ctypes.c_void_p, ctypes.c_int,
                                                        ctypes.c_char_p, ctypes.c_size_t]
        lib.vexo_emu_adc_index.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p]
        lib.vexo_emu_add_adc.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p,
                                         ctypes.c_float, ctypes.c_float, ctypes.c_float]
        lib.vexo_emu_push_monitor_record.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint,
                                                     ctypes.c_uint, ctypes.c_float,
                                                     ctypes.c_uint32]
        lib.vexo_emu_repeat_monitor_record.argtypes = [ctypes.c_void_p, ctypes.c_int,
                                                       ctypes.c_uint, ctypes.c_uint,
                                                       ctypes.c_float]
        lib.vexo_emu_stop_monitor_records.argtypes = [ctypes.c_void_p, ctypes.c_int]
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

    # The board models' items (states, ADCs, versions) and back doors.
    def get_state(self, device, name):
        value = ctypes.c_int32()
        self._check(self._lib.vexo_emu_get_state(self._emu, device, name.encode(),
                                                 ctypes.byref(value)))
        return value.value

    def set_state(self, device, name, value):
        self._check(self._lib.vexo_emu_set_state(self._emu, device, name.encode(), value))

    # The memories behind the buses, bypassing them. `memory` is ("eeprom", select),
    # ("security", select), ("flash", bus) or ("generic",); addresses as the chip counts them.
    def memory_read(self, device, memory, address, length):
        data = ctypes.create_string_buffer(length)
        kind, *where = memory
        function = getattr(self._lib, {"eeprom": "vexo_emu_eeprom_read",
                                       "security": "vexo_emu_eeprom_security_read",
                                       "flash": "vexo_emu_flash_read",
                                       "generic": "vexo_emu_generic_flash_read"}[kind])
        self._check(function(self._emu, device, *where, address, data, length))
        return data.raw

    def memory_write(self, device, memory, address, data):
        data = bytes(data)
        kind, *where = memory
        function = getattr(self._lib, {"eeprom": "vexo_emu_eeprom_write",
                                       "security": "vexo_emu_eeprom_security_write",
                                       "flash": "vexo_emu_flash_write",
                                       "generic": "vexo_emu_generic_flash_write"}[kind])
        self._check(function(self._emu, device, *where, address, data, len(data)))

    def eeprom_busy_polls(self, device, select, polls):
        self._check(self._lib.vexo_emu_eeprom_set_busy_polls(self._emu, device, select, polls))

    def flash_layout(self, device, bus, layout):
        self._check(self._lib.vexo_emu_flash_set_layout(self._emu, device, bus, layout))

    def flash_fail_next(self, device, bus, erase):
        self._check(self._lib.vexo_emu_flash_fail_next(self._emu, device, bus, 1 if erase else 0))

    def generic_flash_layout(self, device, name, regions):
        """regions: [(sector size, sector count), ...]"""
        sizes = (ctypes.c_uint32 * len(regions))(*[r[0] for r in regions])
        counts = (ctypes.c_uint16 * len(regions))(*[r[1] for r in regions])
        self._check(self._lib.vexo_emu_generic_flash_set_layout(self._emu, device, name.encode(),
                                                                sizes, counts, len(regions)))

    def generic_flash_info(self, device, reply):
        self._check(self._lib.vexo_emu_generic_flash_set_info(self._emu, device, bytes(reply),
                                                               len(reply)))

    def adc_index(self, device, name):
        return self._check(self._lib.vexo_emu_adc_index(self._emu, device, name.encode()))

    def add_adc(self, device, name, value, low, high):
        return self._check(self._lib.vexo_emu_add_adc(self._emu, device, name.encode(), value,
                                                      low, high))

    def set_adc(self, device, name, value):
        self._check(self._lib.vexo_emu_set_adc(self._emu, device, name.encode(), value))

    def set_version(self, device, name, raw):
        """The version item's text as these bytes (str: UTF-8)."""
        if isinstance(raw, str):
            raw = raw.encode()
        self._check(self._lib.vexo_emu_set_version(self._emu, device, name.encode(), raw))

    def command_count(self, device, name):
        return self._check(self._lib.vexo_emu_command_count(self._emu, device, name.encode()))

    def clear_faults(self, device):
        self._check(self._lib.vexo_emu_clear_faults(self._emu, device))

    def kolp_get_bias(self, device):
        volts = ctypes.c_float()
        self._check(self._lib.vexo_emu_kolp_get_bias(self._emu, device, ctypes.byref(volts)))
        return volts.value

    def kolp_set_bias_range(self, device, low, high):
        self._check(self._lib.vexo_emu_kolp_set_bias_range(self._emu, device, low, high))

    def axi_set(self, device, address, value):
        self._check(self._lib.vexo_emu_axi_set(self._emu, device, address, value))

    def axi_get(self, device, address):
        value = ctypes.c_uint32()
        self._check(self._lib.vexo_emu_axi_get(self._emu, device, address, ctypes.byref(value)))
        return value.value

    def axi_set_response(self, device, address, response):
        self._check(self._lib.vexo_emu_axi_set_response(self._emu, device, address, response))
    def push_monitor_record(self, device, index, flags, value, timestamp=0):
        self._check(self._lib.vexo_emu_push_monitor_record(self._emu, device, index, flags, value,
                                                           timestamp))

    def repeat_monitor_record(self, device, index, flags, value):
        self._check(self._lib.vexo_emu_repeat_monitor_record(self._emu, device, index, flags,
                                                             value))

    def stop_monitor_records(self, device):
        self._check(self._lib.vexo_emu_stop_monitor_records(self._emu, device))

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

    def unplug(index):
        attached.remove(index)
        emulator.unplug(index)

    def refuse_state_list(index):
        """Every state request of the detector stalls, leaving no status word ("Unknown error -
        last error is zero"): its device model cannot initialise, so opening it fails after the
        connection was made."""
        emulator.stall_request(index, -1, 0x03)

    attach.emulator = emulator
    attach.unplug = unplug
    attach.refuse_state_list = refuse_state_list
    yield attach
    for index in attached:
        emulator.unplug(index)


FIRST_FAMILY = (1, 2, 4, 5, 6)
SECOND_FAMILY = (3, 7, 8)
DEVICE_TYPES = tuple(range(1, 9))


class Opened:
    """A Device with an emulated detector opened: `device`, and `index` for the emulator."""

    def __init__(self, device, index, device_type, emulator, locator):
        self.device = device
        self.index = index
        self.type = device_type
        self.emulator = emulator
        self.locator = locator

    def reopen(self):
        """Closes and opens the detector again: what the model reads at the open is read anew."""
        self.device.close()
        self.device.open(self.locator)


# What opening says while a device type has no model in the library.
MODEL_MISSING = "Factory method not known for device"


def _open_emulated(detectors, devices, device_type, tag, profile="", before=None):
    """Attaches a detector of the type (second-family ones with one chip and their firmware's
    item table unless `profile` says otherwise), opens it in a new Device kept in `devices`, and
    returns (device, emulator index, locator). Skips the test while the library has no model of the type.
    `before(device)` runs between construction and open."""
    from vexosdk import errors, vexo
    serial = f"OD{device_type}{tag}{len(devices)}"
    parts = [f"type={device_type}", f"serial={serial}"]
    if device_type in SECOND_FAMILY:
        parts += [default for default in ("chips=1", "items=1")
                  if default.split("=")[0] + "=" not in profile]
    if profile:
        parts.append(profile)
    index = detectors(",".join(parts))
    device = vexo.Device()
    devices.append(device)
    if before is not None:
        before(device)
    try:
        device.open(f"usb:sn:{serial}")
    except errors.VexoSdkInternalException as failure:
        if MODEL_MISSING not in str(failure):
            raise
        pytest.skip(f"the library has no device model for device type {device_type} yet")
    return device, index, f"usb:sn:{serial}"


def skip_until_offered(probe, what):
    """Calls `probe()` and skips the test while the device's model does not offer the interface
    it reaches yet ("Cannot query interface"); any other outcome of the probe is ignored."""
    from vexosdk import errors
    try:
        probe()
    except errors.VexoSdkInvalidOperationError as failure:
        if str(failure) == "Cannot query interface":
            pytest.skip(f"the device model does not offer {what} yet")
    except Exception:
        pass


def _close_all(devices):
    from vexosdk import errors
    for device in devices:
        try:
            device.close()
        except errors.VexoSdkInvalidOperationError:
            pass  # never opened, or closed by the test
        device.finalize()


@pytest.fixture
def open_detector(detectors):
    """open_detector(device_type) -> Opened. Attaches a detector of the type and opens it in a
    new Device. Skips the test while the library has no device model for the type; closes and
    finalises at the end."""
    devices = []

    def open_(device_type):
        device, index, locator = _open_emulated(detectors, devices, device_type, "N")
        return Opened(device, index, device_type, detectors.emulator, locator)

    yield open_
    _close_all(devices)


@pytest.fixture
def open_device(detectors):
    """open_device(device_type, profile="", before=None) -> (Device, emulator index) with the
    detector open. Skips the test while the library has no model of that type; closes and
    finalises after it."""
    opened = []

    def open_(device_type, profile="", before=None):
        device, index, _ = _open_emulated(detectors, opened, device_type, "X", profile, before)
        return device, index

    open_.emulator = detectors.emulator
    yield open_
    _close_all(opened)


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

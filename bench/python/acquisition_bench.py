"""How fast acquisition data reach Python through vexosdk.acquisition, against the emulator.

Per Timepix3 mode (and raw), one shutter of known content is received three times in the same
process from the same stream: by a C counting data callback registered through ctypes on a
context of its own (no Python in the delivery path), by a Python function that only counts its
calls and records, and by a Python function that reads one column of every delivery. Reported:
records/s and deliveries/s over the time from `begin` to the return of `end`. Then the
per-delivery overhead of Python (many small shutters, hardware trigger), and the time to wrap 1
and 10^6 records.

Not a test: nothing is asserted. Run with a build that has the benchmark (VEXO_BUILD_BENCH=ON):

    build/emulator/vexo-emulate -- env VEXO_BUILD_DIR=$PWD/build PYTHONPATH=$PWD/build/python \\
        /usr/bin/python3 -P bench/python/acquisition_bench.py [records]
"""
import ctypes
import os
import pathlib
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ["VEXO_BUILD_DIR"])
# The tests' emulator bindings serve the benchmark too.
sys.path.insert(0, str(ROOT / "tests" / "python"))
from conftest import Emulator  # noqa: E402
from test_acquisition import Data  # noqa: E402

from vexosdk import acquisition, chip, vexo  # noqa: E402

SERIAL = "ACQBENCH5"
SOFTWARE = "software-start-shutter-duration"
LEVEL = "hardware-start-hardware-stop:level"
LIMIT = 120.0

# mode -> (kind of the C counter, how the Python reader reads one column)
MODES = {
    "0:tpx3-seq-toa-tot": (0, lambda packets: packets["tot"].sum()),
    "0:tpx3-seq-toa-tot-vec": (1, lambda addresses, toas, tots: tots.sum()),
    "0:tpx3-seq-itot-event": (0, lambda packets: packets["itot"].sum()),
    "0:tpx3-seq-itot-event-vec": (1, lambda addresses, events, itots: itots.sum()),
    "0:tpx3-dd-toa-tot": (0, lambda packets, meta: packets["toa"].max(initial=0)),
    "0:tpx3-dd-toa-tot-vec": (1, lambda addresses, toas, tots, meta: toas.max(initial=0)),
    "0:tpx3-sorted-dd-toa-tot": (0, lambda packets, meta: packets["toa"].max(initial=0)),
    "0:tpx3-binned-packets": (0, lambda records, bins, hits, itots: records["count"].sum()),
    "0:tpx3-binned-count-sums": (2, lambda hits: hits.sum()),
    "0:tpx3-binned-itot-sums": (3, lambda itots: itots.sum()),
    "raw": (5, lambda data: data.sum()),
}
BINS = 1000


class Counts(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int), ("deliveries", ctypes.c_uint64),
                ("records", ctypes.c_uint64)]


class ScanParams(ctypes.Structure):
    _fields_ = [("width_", ctypes.c_uint32), ("height_", ctypes.c_uint32),
                ("dwell_time_", ctypes.c_uint64)]


class LogFormat(ctypes.Structure):
    _fields_ = [("preamble_", ctypes.c_bool), ("indentation_", ctypes.c_bool),
                ("prefix_", ctypes.c_bool), ("message_", ctypes.c_bool)]


class CContext:
    """A context of its own through ctypes, with the C counting callback registered."""

    def __init__(self):
        sdk = ctypes.CDLL(str(BUILD / "src" / "libVexoSdk.so"))
        counter = ctypes.CDLL(str(BUILD / "bench" / "python" / "libvexo_bench_counter.so"))
        sdk.vexo_ctx_new.restype = ctypes.c_void_p
        for name in ("vexo_ctx_delete", "vexo_dev_close"):
            getattr(sdk, name).argtypes = [ctypes.c_void_p]
        for name in ("vexo_dev_open", "vexo_chip_mode_select", "vexo_trigger_mode_select",
                     "vexo_acq_begin", "vexo_acq_end", "vexo_acq_abort"):
            getattr(sdk, name).argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        sdk.vexo_chip_mode_select_ex.argtypes = [ctypes.c_void_p, ctypes.c_char_p,
                                                 ctypes.c_void_p]
        sdk.vexo_trigger_set_shutter_duration.argtypes = [ctypes.c_void_p, ctypes.c_float]
        sdk.vexo_acq_set_data_callback.argtypes = [ctypes.c_void_p, ctypes.c_char_p,
                                                   ctypes.c_void_p, ctypes.c_void_p]
        sdk.vexo_log_set_func.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                                          ctypes.c_void_p]
        sdk.vexo_log_set_func.restype = None
        sdk.vexo_ctx_get_last_error.argtypes = [ctypes.c_void_p,
                                                ctypes.POINTER(ctypes.c_char_p)]
        self.sdk, self.counter = sdk, counter
        self.ctx = sdk.vexo_ctx_new()
        self.format = LogFormat(False, False, False, True)
        sdk.vexo_log_set_func(self.ctx, ctypes.cast(counter.vexo_bench_discard_log,
                                                    ctypes.c_void_p), None,
                              ctypes.byref(self.format))
        self.counts = Counts()

    def check(self, code):
        if code < 0:
            text = ctypes.c_char_p()
            self.sdk.vexo_ctx_get_last_error(self.ctx, ctypes.byref(text))
            raise RuntimeError(f"{code}: {text.value.decode()}")

    def open(self, mode, kind, trigger=SOFTWARE):
        self.check(self.sdk.vexo_dev_open(self.ctx, f"usb:sn:{SERIAL}".encode()))
        select_mode(lambda m, p: self.check(
            self.sdk.vexo_chip_mode_select_ex(self.ctx, m.encode(), ctypes.byref(
                ScanParams(p.width, p.height, p.dwellTime))) if p else
            self.sdk.vexo_chip_mode_select(self.ctx, m.encode())), mode)
        self.check(self.sdk.vexo_trigger_mode_select(self.ctx, trigger.encode()))
        if trigger == SOFTWARE:
            self.check(self.sdk.vexo_trigger_set_shutter_duration(self.ctx, 0.001))
        self.counts = Counts(kind, 0, 0)
        self.check(self.sdk.vexo_acq_set_data_callback(
            self.ctx, b"1", ctypes.cast(self.counter.vexo_bench_count, ctypes.c_void_p),
            ctypes.addressof(self.counts)))

    def begin(self):
        self.check(self.sdk.vexo_acq_begin(self.ctx, b"1"))

    def end(self):
        self.check(self.sdk.vexo_acq_end(self.ctx, b"1"))

    def abort(self):
        self.check(self.sdk.vexo_acq_abort(self.ctx, b"1"))

    def delivered(self):
        return self.counts.deliveries, self.counts.records

    def close(self):
        self.check(self.sdk.vexo_dev_close(self.ctx))

    def delete(self):
        self.sdk.vexo_ctx_delete(self.ctx)


# The scan of the binned modes: BINS bins over the shutter.
SCAN = None


def select_mode(select, mode):
    base = "0:tpx3-seq-toa-tot" if mode == "raw" else mode
    select(base, SCAN if "binned" in base else None)


class PythonContext:
    """A Device with a Python function registered: a call counter or a column reader."""

    def __init__(self, reader):
        self.reader = reader
        self.device = None

    def open(self, mode, kind, trigger=SOFTWARE):
        self.device = vexo.Device()
        self.device.open(f"usb:sn:{SERIAL}")
        select_mode(lambda m, p: self.device.chip.selectMode(m, p), mode)
        self.device.trigger.selectMode(trigger)
        if trigger == SOFTWARE:
            self.device.trigger.setShutterDuration(0.001)
        self.deliveries = 0
        self.records = 0
        # Records as the C counter counts them: the first argument's elements.
        if self.reader is None:
            def function(first, *rest):
                self.deliveries += 1
                self.records += len(first)
        else:
            read = self.reader

            def function(*arguments):
                self.deliveries += 1
                self.records += len(arguments[0])
                read(*arguments)
        if mode == "raw":
            self.device.acq.setRawDataCallback("1", function)
        else:
            self.device.acq.setDataCallback("1", function)

    def begin(self):
        self.device.acq.begin("1")

    def end(self):
        self.device.acq.end("1")

    def abort(self):
        self.device.acq.abort("1")

    def delivered(self):
        return self.deliveries, self.records

    def close(self):
        self.device.close()
        self.device.finalize()
        self.device = None

    def delete(self):
        pass


def stream_of(data, mode, records):
    """(bytes of one shutter, records it carries)."""
    if "seq" in mode or mode == "raw":
        if "itot" in mode:
            distinct = [data.seq_itot_event_packet(a * 37 % 65536, a % 16384, a % 1024)
                        for a in range(4096)]
        else:
            distinct = [data.seq_toa_tot_packet(a * 37 % 65536, a % 1024, a * 3)
                        for a in range(4096)]
        one = np.frombuffer(data.encode(distinct), np.uint8)
        stream = np.tile(one, records // 4096 + 1)[: records * 6].tobytes()
        return stream, (len(stream) if mode == "raw" else records)
    shutter = data.generate(seed=11, length_ticks=records * 4, hits_per_tick=0.25)
    emulator = data.emulator
    count = ctypes.c_size_t()
    address = data.lib.vexo_emu_shutter_stream
    address.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_size_t)]
    address.restype = ctypes.c_void_p
    raw = ctypes.string_at(address(shutter._handle, ctypes.byref(count)), count.value)
    return raw, len(shutter.hits)


def queue_bytes(emulator, index, raw):
    emulator._lib.vexo_emu_queue_shutter.argtypes = [ctypes.c_void_p, ctypes.c_int,
                                                     ctypes.c_char_p, ctypes.c_size_t]
    emulator._check(emulator._lib.vexo_emu_queue_shutter(emulator._emu, index, raw, len(raw)))


def one_shutter(consumer, emulator, index, mode, kind, raw):
    consumer.open(mode, kind)
    try:
        start = time.perf_counter()
        consumer.begin()
        queue_bytes(emulator, index, raw)
        consumer.end()
        elapsed = time.perf_counter() - start
        return elapsed, consumer.delivered()
    finally:
        consumer.close()


def small_shutters(consumer, emulator, data, index, shutters):
    """Deliveries of 4 records each, one per shutter, with the hardware trigger."""
    consumer.open("0:tpx3-seq-toa-tot", 0, trigger=LEVEL)
    packets = [data.seq_toa_tot_packet(a, 1, a) for a in range(4)]
    try:
        consumer.begin()
        start = time.perf_counter()
        for _ in range(shutters):
            data.queue(index, packets)
        deadline = start + LIMIT
        while consumer.delivered()[0] < shutters and time.perf_counter() < deadline:
            time.sleep(0.0005)
        elapsed = time.perf_counter() - start
        delivered = consumer.delivered()[0]
        consumer.abort()
        consumer.end()
        return elapsed / max(delivered, 1), delivered
    finally:
        consumer.close()


def main():
    global SCAN
    records = int(sys.argv[1]) if len(sys.argv) > 1 else 2_000_000
    emulator = Emulator()
    data = Data(emulator)
    index = emulator.attach(f"type=5,serial={SERIAL}")
    c = CContext()
    consumers = [("C counter", c), ("Python no-op", PythonContext(None)),
                 ("Python column", None)]
    print(f"records per shutter: about {records:,} (binned: bins or per-pixel records, raw: "
          "bytes); times from begin to the end's return")
    print(f"{'mode':28s} {'consumer':14s} {'records/s':>14s} {'deliveries/s':>13s} "
          f"{'deliveries':>10s}")
    for mode, (kind, reader) in MODES.items():
        raw, _ = stream_of(data, mode, records)
        # The binned scan covers the shutter: BINS bins, dwell time in ns (25 ns per tick).
        SCAN = chip.BinningParams(BINS, 1, max(1, records * 4 * 25 // BINS))
        consumers[2] = ("Python column", PythonContext(reader))
        for name, consumer in consumers:
            elapsed, (deliveries, counted) = one_shutter(consumer, emulator, index, mode,
                                                         kind, raw)
            print(f"{mode:28s} {name:14s} {counted / elapsed:14,.0f} {deliveries / elapsed:13,.1f} "
                  f"{deliveries:10d}", flush=True)

    print()
    shutters = 2000
    per = {}
    for name, consumer in (("C counter", c), ("Python no-op", PythonContext(None))):
        per[name], delivered = small_shutters(consumer, emulator, data, index, shutters)
        print(f"{delivered} deliveries of 4 records, {name:12s}: {per[name] * 1e6:8.1f} µs each "
              "(the emulator's turn-around dominates)")
    # The module's own part of a delivery, without the library and the emulator.
    memory = np.zeros(16 * 4, np.uint8)
    for mode in ("0:tpx3-seq-toa-tot", "0:tpx3-dd-toa-tot"):
        for name, function in (("no-op", lambda *a: None),
                               ("one column", lambda packets, *rest: packets["toa"].sum())):
            seconds = acquisition._timeDeliveries(mode, 4, memory.ctypes.data, function, 20000)
            print(f"per-delivery overhead, {mode}, Python {name}: {seconds * 1e6:6.2f} µs")

    print()
    memory = np.zeros(16 * 10**6, np.uint8)
    for count in (1, 10**6):
        seconds = acquisition._timeWrap(count, memory.ctypes.data, 20000)
        print(f"wrapping {count:>9,} records: {seconds * 1e6:6.2f} µs")
    c.delete()
    emulator.unplug(index)
    emulator.close()


if __name__ == "__main__":
    main()

"""vexosdk.acquisition against emulated detectors: every mode's arguments for a shutter of known
content, the registrations, and the faults around views, registrations and the library's threads.

A first-family acquisition with the software trigger receives one shutter: the test queues it
after `begin` and the receive ends with it. With a hardware trigger the receive goes on (one
delivery per queued shutter) until `abort`."""
import ctypes
import logging
import os
import queue
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from conftest import PYTHON_DIR, BUILD_DIR, SUBPROCESS_LIMIT, WAIT
from test_trigger import PausingTime
from vexosdk import acquisition, chip, context, errors, vexo

SOFTWARE = "software-start-shutter-duration"
LEVEL = "hardware-start-hardware-stop:level"
FRAME_PIXELS = 65536


# --- The emulator's acquisition data --------------------------------------------------------

class ShutterOptions(ctypes.Structure):
    _fields_ = [("seed", ctypes.c_uint64), ("hits_per_tick", ctypes.c_double),
                ("max_disorder_ticks", ctypes.c_uint32),
                ("time_packet_period_ticks", ctypes.c_uint64),
                ("tdc_per_tick", ctypes.c_double), ("start_ticks", ctypes.c_uint64),
                ("length_ticks", ctypes.c_uint64)]


class Shutter:
    """A generated data-driven shutter and its truth (hits in stream order, TDCs, start)."""

    def __init__(self, hits, tdcs, start, handle, lib):
        self.hits, self.tdcs, self.start = hits, tdcs, start
        self._handle, self._lib = handle, lib

    def __del__(self):
        self._lib.vexo_emu_shutter_delete(self._handle)


class Data:
    """The emulator's packet encoders, generated shutters and frame content (ctypes)."""

    def __init__(self, emulator):
        lib = emulator._lib
        u32, u64, size = ctypes.c_uint32, ctypes.c_uint64, ctypes.c_size_t
        for name, args in [("dd_packet", [u32] * 4), ("seq_toa_tot_packet", [u32] * 3),
                           ("seq_itot_event_packet", [u32] * 3), ("time_packet", [u32]),
                           ("tdc_packet", [ctypes.c_uint, u32])]:
            function = getattr(lib, "vexo_emu_tpx3_" + name)
            function.argtypes, function.restype = args, u64
        lib.vexo_emu_tpx3_encode.argtypes = [ctypes.POINTER(u64), size, ctypes.c_void_p]
        lib.vexo_emu_queue_packets.argtypes = [ctypes.c_void_p, ctypes.c_int,
                                               ctypes.POINTER(u64), size]
        lib.vexo_emu_shutter_defaults.argtypes = [ctypes.POINTER(ShutterOptions)]
        lib.vexo_emu_shutter_generate.argtypes = [ctypes.POINTER(ShutterOptions)]
        lib.vexo_emu_shutter_generate.restype = ctypes.c_void_p
        lib.vexo_emu_shutter_delete.argtypes = [ctypes.c_void_p]
        lib.vexo_emu_shutter_hits.argtypes = [ctypes.c_void_p, ctypes.POINTER(size)]
        lib.vexo_emu_shutter_hits.restype = ctypes.c_void_p
        lib.vexo_emu_shutter_tdcs.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.POINTER(size)]
        lib.vexo_emu_shutter_tdcs.restype = ctypes.c_void_p
        lib.vexo_emu_shutter_start.argtypes = [ctypes.c_void_p]
        lib.vexo_emu_shutter_start.restype = u64
        lib.vexo_emu_queue_generated_shutter.argtypes = [ctypes.c_void_p, ctypes.c_int,
                                                         ctypes.c_void_p]
        lib.vexo_emu_kolp_set_frame_content.argtypes = [ctypes.c_void_p, ctypes.c_int,
                                                        ctypes.c_void_p, size]
        self.lib, self.emulator = lib, emulator

    def __getattr__(self, name):
        # dd_packet, seq_toa_tot_packet, seq_itot_event_packet, time_packet, tdc_packet
        return getattr(self.lib, "vexo_emu_tpx3_" + name)

    @staticmethod
    def _array(packets):
        return (ctypes.c_uint64 * len(packets))(*packets)

    def encode(self, packets):
        out = ctypes.create_string_buffer(6 * len(packets))
        assert self.lib.vexo_emu_tpx3_encode(self._array(packets), len(packets), out) == 0
        return out.raw

    def queue(self, index, packets):
        self.emulator._check(self.lib.vexo_emu_queue_packets(
            self.emulator._emu, index, self._array(packets), len(packets)))

    def generate(self, **options):
        o = ShutterOptions()
        self.lib.vexo_emu_shutter_defaults(ctypes.byref(o))
        for key, value in options.items():
            setattr(o, key, value)
        handle = self.lib.vexo_emu_shutter_generate(ctypes.byref(o))
        if not handle:
            raise RuntimeError(self.lib.vexo_emu_last_error().decode())
        count = ctypes.c_size_t()
        address = self.lib.vexo_emu_shutter_hits(handle, ctypes.byref(count))
        hits = np.frombuffer(ctypes.string_at(address, 16 * count.value),
                             acquisition.toa_tot_struct).copy()
        tdcs = []
        for k in range(3):
            address = self.lib.vexo_emu_shutter_tdcs(handle, k, ctypes.byref(count))
            tdcs.append(np.frombuffer(ctypes.string_at(address, 8 * count.value), np.uint64)
                        if count.value else np.empty(0, np.uint64))
        return Shutter(hits, tdcs, self.lib.vexo_emu_shutter_start(handle), handle, self.lib)

    def queue_generated(self, index, shutter):
        self.emulator._check(self.lib.vexo_emu_queue_generated_shutter(
            self.emulator._emu, index, shutter._handle))

    def set_frame(self, index, frame):
        raw = np.ascontiguousarray(frame, dtype="<u2").tobytes()
        self.emulator._check(self.lib.vexo_emu_kolp_set_frame_content(
            self.emulator._emu, index, raw, len(raw)))


@pytest.fixture
def data(emulator):
    return Data(emulator)


# --- What the data function saw -------------------------------------------------------------

def described(argument):
    """A delivered argument as kept after the call: copies of its arrays with what the view was
    like (dtype, item size, owndata) during the call."""
    if isinstance(argument, dict):
        return {"keys": list(argument), "shutterStart": argument["shutterStart"],
                "tdcs": [described(t) for t in argument["tdcs"]]}
    return {"array": argument.copy(), "dtype": argument.dtype,
            "itemsize": argument.dtype.itemsize, "owndata": argument.flags.owndata,
            "writeable": argument.flags.writeable, "ndim": argument.ndim}


class Deliveries:
    """A data function that copies every delivery; waits are bounded."""

    def __init__(self, inside=None):
        self.calls = []
        self.inside = inside
        self._changed = threading.Condition()

    def __call__(self, *arguments):
        kept = [described(a) for a in arguments]
        if self.inside is not None:
            self.inside(*arguments)
        with self._changed:
            self.calls.append(kept)
            self._changed.notify_all()

    def wait(self, count):
        with self._changed:
            assert self._changed.wait_for(lambda: len(self.calls) >= count, WAIT), \
                f"{len(self.calls)} of {count} deliveries within {WAIT} s"
            return list(self.calls)

    def joined(self, position):
        """Argument `position` of every delivery, concatenated."""
        return np.concatenate([c[position]["array"] for c in self.calls])


def within(function, what, limit=WAIT):
    """Runs function() on a thread of its own under the hang guard; returns its result or
    raises its exception."""
    outcome = queue.Queue()

    def run():
        try:
            outcome.put((True, function()))
        except BaseException as e:
            outcome.put((False, e))

    threading.Thread(target=run, daemon=True).start()
    try:
        ok, value = outcome.get(timeout=limit)
    except queue.Empty:
        raise AssertionError(f"{what} did not return within {limit} s")
    if not ok:
        raise value
    return value


def first_family(open_device, device_type=5, trigger=SOFTWARE):
    device, index = open_device(device_type)
    device.trigger.selectMode(trigger)
    if trigger == SOFTWARE:
        device.trigger.setShutterDuration(0.001)
    return device, index


def acquire(device, send, channel="1"):
    """begin, send(), end (bounded)."""
    device.acq.begin(channel)
    send()
    within(lambda: device.acq.end(channel), "end")


# --- Known shutters --------------------------------------------------------------------------

SEQ_TOA_TOT = [(0x0102, 7, 0x12345), (0xFFFF, 1023, 0xFFFFF), (0, 0, 0), (77, 500, 3)]
SEQ_ITOT_EVENT = [(0x0102, 0x3FFF, 1023), (0xFFFF, 5, 1), (0, 0, 0), (77, 1000, 9)]
BINNING = chip.BinningParams(10, 1, 25000)  # 10 bins of 1000 ticks (25 µs)
BIN_WIDTH = 25000 * 16 // 25


def seq_toa_tot(d):
    return [d.seq_toa_tot_packet(a, tot, toa) for a, tot, toa in SEQ_TOA_TOT]


def seq_itot_event(d):
    return [d.seq_itot_event_packet(a, itot, ev) for a, itot, ev in SEQ_ITOT_EVENT]


def small_shutter(d):
    return d.generate(seed=7, length_ticks=20000, tdc_per_tick=0.002, hits_per_tick=0.2)


def expect_records(view, dtype, rows):
    assert view["dtype"] == dtype and view["itemsize"] == dtype.itemsize
    assert [tuple(int(x) for x in r) for r in view["array"]] == [tuple(r) for r in rows]


def expect_column(view, dtype, values):
    assert view["dtype"] == np.dtype(dtype)
    assert view["array"].tolist() == list(values)


def expect_metadata(deliveries, position, shutter):
    metas = [c[position] for c in deliveries.calls]
    for call, meta in zip(deliveries.calls, metas):
        assert meta["keys"] == ["shutterStart", "tdcs"]
        assert [t["dtype"] for t in meta["tdcs"]] == [np.dtype(np.uint64)] * 3
        # The sorted mode ends with an empty delivery that belongs to no shutter.
        if len(call[0]["array"]) or any(len(t["array"]) for t in meta["tdcs"]):
            assert meta["shutterStart"] == shutter.start
    for k in range(3):
        got = np.concatenate([m["tdcs"][k]["array"] for m in metas])
        assert got.tolist() == shutter.tdcs[k].tolist(), f"TDC list {k}"
    assert any(len(shutter.tdcs[k]) for k in range(3)), "the shutter should carry TDCs"


def bins_of(shutter):
    """Per bin of BINNING: the hits' records in the bin."""
    offsets = shutter.hits["toa"].astype(np.int64) - int(shutter.start)
    return [shutter.hits[(offsets >= b * BIN_WIDTH) & (offsets < (b + 1) * BIN_WIDTH)]
            for b in range(BINNING.width)]


SEQ_TOA_TOT_RECORDS = [(a, tot, toa) for a, tot, toa in SEQ_TOA_TOT]
SEQ_ITOT_RECORDS = [(a, itot, ev) for a, itot, ev in SEQ_ITOT_EVENT]


def check_mode(mode, d, seen, shutter):
    calls = seen.calls
    assert calls, "no delivery"
    arity = {"0:tpx3-seq-toa-tot": 1, "0:tpx3-seq-toa-tot-vec": 3, "0:tpx3-seq-itot-event": 1,
             "0:tpx3-seq-itot-event-vec": 3, "0:tpx3-dd-toa-tot": 2, "0:tpx3-dd-toa-tot-vec": 4,
             "0:tpx3-sorted-dd-toa-tot": 2, "0:tpx3-binned-packets": 4,
             "0:tpx3-binned-count-sums": 1, "0:tpx3-binned-itot-sums": 1}[mode]
    assert {len(c) for c in calls} == {arity}
    for call in calls:
        for argument in call:
            for view in ([argument] if "array" in argument else argument["tdcs"]):
                if len(view["array"]):
                    assert not view["owndata"] and view["writeable"] and view["ndim"] == 1
    if mode == "0:tpx3-seq-toa-tot":
        expect_records(calls[0][0], acquisition.toa_tot_struct, SEQ_TOA_TOT_RECORDS)
    elif mode == "0:tpx3-seq-itot-event":
        expect_records(calls[0][0], acquisition.itot_event_struct, SEQ_ITOT_RECORDS)
    elif mode == "0:tpx3-seq-toa-tot-vec":
        a, tot, toa = zip(*SEQ_TOA_TOT)
        expect_column(calls[0][0], np.uint32, a)
        expect_column(calls[0][1], np.uint32, toa)
        expect_column(calls[0][2], np.uint16, tot)
    elif mode == "0:tpx3-seq-itot-event-vec":
        a, itot, ev = zip(*SEQ_ITOT_EVENT)
        expect_column(calls[0][0], np.uint32, a)
        expect_column(calls[0][1], np.uint16, ev)
        expect_column(calls[0][2], np.uint16, itot)
    elif mode in ("0:tpx3-dd-toa-tot", "0:tpx3-sorted-dd-toa-tot"):
        assert {c[0]["dtype"] for c in calls} == {acquisition.toa_tot_struct}
        assert calls[0][0]["itemsize"] == 16
        got = seen.joined(0)
        if mode == "0:tpx3-dd-toa-tot":
            assert got.tolist() == shutter.hits.tolist()
        else:
            # dd's arguments, in ToA order.
            assert (np.diff(got["toa"].astype(np.int64)) >= 0).all()
            assert sorted(got.tolist(), key=lambda r: (r[2], r[0], r[1])) == \
                sorted(shutter.hits.tolist(), key=lambda r: (r[2], r[0], r[1]))
        expect_metadata(seen, 1, shutter)
    elif mode == "0:tpx3-dd-toa-tot-vec":
        assert [calls[0][i]["dtype"] for i in range(3)] == [np.dtype(t) for t in
                                                          (np.uint32, np.uint64, np.uint16)]
        assert seen.joined(0).tolist() == shutter.hits["address"].tolist()
        assert seen.joined(1).tolist() == shutter.hits["toa"].tolist()
        assert seen.joined(2).tolist() == shutter.hits["tot"].tolist()
        expect_metadata(seen, 3, shutter)
    else:
        bins = bins_of(shutter)
        counts = [len(b) for b in bins]
        itots = [int(b["tot"].astype(np.uint64).sum()) for b in bins]
        assert sum(counts) > 0
        joined = {"array": seen.joined(0), "dtype": calls[0][0]["dtype"]}
        if mode == "0:tpx3-binned-count-sums":
            expect_column(joined, np.uint64, counts)
        elif mode == "0:tpx3-binned-itot-sums":
            expect_column(joined, np.uint64, itots)
        else:
            records, descriptors = calls[0][0], calls[0][1]
            assert records["dtype"] == acquisition.binned_dd_toa_tot_struct
            assert records["itemsize"] == 12 and descriptors["itemsize"] == 8
            assert descriptors["dtype"] == acquisition.binning_metadata_struct
            assert seen.joined(2).tolist() == counts
            assert seen.joined(3).tolist() == itots
            # Each delivery's descriptors place its bins' per-pixel records.
            per_bin = []
            for call in calls:
                recs, descs = call[0]["array"], call[1]["array"]
                for offset, n in descs.tolist():
                    per_bin.append(recs[offset:offset + n])
            assert len(per_bin) == BINNING.width
            for b, records_of_bin in enumerate(per_bin):
                expected = {}
                for hit in bins[b]:
                    n, s = expected.get(int(hit["address"]), (0, 0))
                    expected[int(hit["address"])] = (n + 1, s + int(hit["tot"]))
                assert {int(r["address"]): (int(r["count"]), int(r["itot"]))
                        for r in records_of_bin} == expected, f"bin {b}"


TPX3_MODES = ["0:tpx3-seq-toa-tot", "0:tpx3-seq-toa-tot-vec", "0:tpx3-seq-itot-event",
              "0:tpx3-seq-itot-event-vec", "0:tpx3-dd-toa-tot", "0:tpx3-dd-toa-tot-vec",
              "0:tpx3-sorted-dd-toa-tot", "0:tpx3-binned-packets", "0:tpx3-binned-count-sums",
              "0:tpx3-binned-itot-sums"]


def select(device, mode):
    device.chip.selectMode(mode, BINNING if "binned" in mode else None)


@pytest.mark.parametrize("mode", TPX3_MODES)
def test_every_timepix3_mode_hands_over_what_the_device_sent(open_device, data, mode):
    device, index = first_family(open_device)
    select(device, mode)
    seen = Deliveries()
    device.acq.setDataCallback("1", seen)
    shutter = None
    if "seq-toa-tot" in mode:
        packets = seq_toa_tot(data)
    elif "seq-itot" in mode:
        packets = seq_itot_event(data)
    else:
        shutter = small_shutter(data)
    acquire(device, (lambda: data.queue(index, packets)) if shutter is None
            else (lambda: data.queue_generated(index, shutter)))
    check_mode(mode, data, seen, shutter)


def test_raw_data_is_the_bytes_sent(open_device, data):
    device, index = first_family(open_device)
    device.chip.selectMode("0:tpx3-seq-toa-tot")
    seen = Deliveries()
    device.acq.setRawDataCallback("1", seen)
    packets = seq_toa_tot(data)
    acquire(device, lambda: data.queue(index, packets))
    assert {len(c) for c in seen.calls} == {1}
    view = seen.calls[0][0]
    assert view["dtype"] == np.uint8 and not view["owndata"]
    assert seen.joined(0).tobytes() == data.encode(packets)


def test_medipix_frames_are_the_frame_content(open_device, data):
    device, index = open_device(3)
    device.chip.refresh()
    device.chip.selectMode("0:tpx-medipix")
    device.trigger.selectMode(SOFTWARE)
    device.trigger.setShutterDuration(0.001)
    frame = (np.arange(FRAME_PIXELS, dtype=np.uint32) * 7 % 11811).astype(np.uint16)
    data.set_frame(index, frame)
    seen = Deliveries()
    device.acq.setDataCallback("1", seen)
    for _ in range(2):
        device.acq.begin("1")
        device.trigger.trigger()
        within(lambda: device.acq.end("1"), "end")
    pixels = seen.joined(0)
    assert {c[0]["dtype"] for c in seen.calls} == {np.dtype(np.uint16)}
    assert all(len(c[0]["array"]) % FRAME_PIXELS == 0 and not c[0]["owndata"]
               for c in seen.calls)
    # Two frames: 131,072 counters, each frame the content set.
    assert len(pixels) == 2 * FRAME_PIXELS
    assert (pixels.reshape(2, FRAME_PIXELS) == frame).all()


@pytest.mark.parametrize("mode", ["0:tpx3-dd-toa-tot", "0:tpx3-dd-toa-tot-vec"])
def test_an_empty_shutter_gives_empty_typed_arrays(open_device, data, mode):
    device, index = first_family(open_device)
    device.chip.selectMode(mode)
    seen = Deliveries()
    device.acq.setDataCallback("1", seen)
    # The shutter's time packet and nothing else: no records, no TDCs.
    acquire(device, lambda: data.queue(index, [data.time_packet(0x1000)]))
    call = seen.wait(1)[0]
    arrays, meta = call[:-1], call[-1]
    expected = ([acquisition.toa_tot_struct] if mode == "0:tpx3-dd-toa-tot"
                else [np.dtype(np.uint32), np.dtype(np.uint64), np.dtype(np.uint16)])
    assert [a["dtype"] for a in arrays] == expected
    assert [len(a["array"]) for a in arrays] == [0] * len(expected)
    assert [(t["dtype"], len(t["array"])) for t in meta["tdcs"]] == [(np.dtype(np.uint64), 0)] * 3
    assert meta["shutterStart"] == 0x1000 << 4


def test_the_wrapping_functions_refuse_what_they_cannot_view():
    # A count with a null address is a failed delivery; a count whose bytes overflow too.
    kinds = {"8b": np.uint8, "16b": np.uint16, "32b": np.uint32, "64b": np.uint64,
             "toaTot": acquisition.toa_tot_struct, "itotEvent": acquisition.itot_event_struct,
             "binned": acquisition.binned_dd_toa_tot_struct,
             "bins": acquisition.binning_metadata_struct}
    memory = (ctypes.c_uint8 * 48)(*range(48))
    for kind, dtype in kinds.items():
        empty = acquisition._wrapForTest(kind, 0, 0)
        assert empty.dtype == np.dtype(dtype) and empty.shape == (0,)
        with pytest.raises(ValueError):
            acquisition._wrapForTest(kind, 1, 0)
        with pytest.raises(OverflowError):
            acquisition._wrapForTest(kind, 2 ** 63, ctypes.addressof(memory))
        view = acquisition._wrapForTest(kind, 2, ctypes.addressof(memory))
        assert view.dtype == np.dtype(dtype) and not view.flags.owndata
        assert view.tobytes() == bytes(range(2 * np.dtype(dtype).itemsize))
        view[...] = 0  # writable, and written into the library's memory
        assert bytes(memory)[:2 * np.dtype(dtype).itemsize] == bytes(2 * np.dtype(dtype).itemsize)
        memory[:] = range(48)


# --- Registrations ---------------------------------------------------------------------------

@pytest.mark.parametrize("mode,setter,raw,key", [
    ("0:tpx3-dd-toa-tot", "setDataCallback", None, "0:tpx3-dd-toa-tot"),
    ("0:tpx3-sorted-dd-toa-tot", "setDataCallback", None, "0:tpx3-sorted-dd-toa-tot"),
    ("0:tpx3-sorted-dd-toa-tot", "setRawDataCallback", None, "0:raw-data"),
    ("0:tpx3-seq-itot-event", "_Acquisition__setDataCallback", 1, "0:tpx3-seq-itot-event"),
    ("0:tpx3-seq-itot-event", "_Acquisition__setDataCallback", True, "0:raw-data"),
    ("0:tpx3-binned-count-sums", "setDataCallback", None, "0:tpx3-binned-count-sums"),
])
def test_registration_table(open_device, mode, setter, raw, key):
    device, index = first_family(open_device)
    select(device, mode)
    arguments = ("1", print) if raw is None else ("1", print, raw)
    getattr(device.acq, setter)(*arguments)
    registration = acquisition._registrationOf(device.acq, "1")
    assert registration.modeKey == key and registration.func is print


def test_a_refused_registration_changes_nothing(open_device):
    device, index = first_family(open_device)
    Acquisition = getattr(acquisition, "__Acquisition")
    fresh = Acquisition(vexo._contextOf(device), getattr(chip, "__Chip")(vexo._contextOf(device)))
    held = context._heldCount()
    for setter in ("setDataCallback", "setRawDataCallback"):
        with pytest.raises(errors.VexoSdkInvalidOperationError) as refused:
            getattr(fresh, setter)("1", print)
        assert refused.value.args == (" is not supported!",)
    assert context._heldCount() == held
    device.chip.selectMode("0:tpx3-dd-toa-tot")
    device.acq.setDataCallback("1", print)
    assert context._heldCount() == held + 1


def test_none_is_registered_and_every_delivery_fails_quietly(open_device, data, vexo_log):
    device, index = first_family(open_device)
    device.chip.selectMode("0:tpx3-seq-toa-tot")
    device.acq.setDataCallback("1", None)
    acquire(device, lambda: data.queue(index, seq_toa_tot(data)))
    summary = [m for m in vexo_log.messages(logging.ERROR) if "deliveries of" in m]
    assert len(summary) == 1 and "TypeError" in summary[0]


def test_a_superseded_function_is_released_after_the_next_end(open_device, data):
    device, index = first_family(open_device, trigger=LEVEL)
    device.chip.selectMode("0:tpx3-seq-toa-tot")
    f, g = Deliveries(), Deliveries()
    device.acq.setDataCallback("1", f)
    device.acq.begin("1")
    f_refs = sys.getrefcount(f)
    device.acq.setDataCallback("1", g)
    data.queue(index, seq_toa_tot(data))
    f.wait(1)  # the acquisition delivers to the function it began with
    # Still held (a delivery still inside the call holds one reference more).
    assert sys.getrefcount(f) >= f_refs and acquisition._retiredCount(device.acq) == 1
    device.acq.abort("1")
    within(lambda: device.acq.end("1"), "end")
    assert sys.getrefcount(f) == f_refs - 1 and acquisition._retiredCount(device.acq) == 0
    device.acq.begin("1")
    data.queue(index, seq_toa_tot(data))
    g.wait(1)
    device.acq.abort("1")
    within(lambda: device.acq.end("1"), "end")
    assert len(f.calls) == 1


# --- Mended faults ---------------------------------------------------------------------------

def test_a_kept_view_is_reported_once_per_registration(open_device, data, vexo_log):
    device, index = first_family(open_device, trigger=LEVEL)
    device.chip.selectMode("0:tpx3-seq-toa-tot")
    warning = "kept an array past its call"

    def shutters(functions, count):
        device.acq.begin("1")
        for _ in range(count):
            data.queue(index, seq_toa_tot(data))
        wait_for(functions, count)
        device.acq.abort("1")
        within(lambda: device.acq.end("1"), "end")

    copies, kept = [], []
    device.acq.setDataCallback("1", lambda packets: copies.append(packets.copy()))
    shutters(copies, 2)
    assert not [m for m in vexo_log.messages() if warning in m]
    # A slice is a view too: it keeps the delivery's memory referenced.
    device.acq.setDataCallback("1", lambda packets: kept.append(packets[1:]))
    shutters(kept, 3)
    assert len([m for m in vexo_log.messages(logging.WARNING) if warning in m]) == 1
    assert all(c.flags.owndata for c in copies)
    for setter in ("setDataCallback", "setRawDataCallback"):
        doc = getattr(getattr(acquisition, "__Acquisition"), setter).__doc__
        assert "copy()" in doc and "only during the call" in doc


def wait_for(items, count):
    for _ in range(int(WAIT * 100)):
        if len(items) >= count:
            return
        threading.Event().wait(0.01)
    raise AssertionError(f"{len(items)} of {count} within {WAIT} s")


def test_finalize_removes_the_registration_before_the_function(open_device, data):
    device, index = first_family(open_device, trigger=LEVEL)
    device.chip.selectMode("0:tpx3-seq-toa-tot")
    seen = Deliveries()
    refs = sys.getrefcount(seen)
    device.acq.setDataCallback("1", seen)
    device.acq.begin("1")
    device.finalize()
    assert sys.getrefcount(seen) == refs
    # The running acquisition's deliveries find no function; the device goes on.
    data.queue(index, seq_toa_tot(data))
    device.acq.abort("1")
    within(lambda: device.acq.end("1"), "end")
    assert seen.calls == []
    # The library holds no registration any more.
    with pytest.raises(errors.VexoSdkInvalidArgumentError, match="callback"):
        device.acq.begin("1")


def test_a_raising_function_over_many_deliveries(open_device, data, vexo_log, capfd):
    device, index = first_family(open_device, trigger=LEVEL)
    device.chip.selectMode("0:tpx3-seq-toa-tot")
    calls = []

    def broken(packets):
        calls.append(len(packets))
        raise ValueError(f"broken {len(calls)}")

    device.acq.setDataCallback("1", broken)
    device.acq.begin("1")
    for n in range(25):
        data.queue(index, seq_toa_tot(data)[: 1 + n % 4])
    wait_for(calls, 25)
    device.acq.abort("1")
    within(lambda: device.acq.end("1"), "end")
    summaries = [m for m in vexo_log.messages(logging.ERROR) if "deliveries of" in m]
    assert len(summaries) == 1
    assert summaries[0].startswith('25 of 25 deliveries of acquisition channel "1" failed')
    assert "ValueError: broken 1" in summaries[0] and "broken 2" not in summaries[0]
    assert "broken" not in capfd.readouterr().err
    assert acquisition._registrationOf(device.acq, "1").failures == 0  # reset by the end


def test_end_inside_the_callback_is_refused_abort_is_allowed(open_device, data):
    device, index = first_family(open_device, trigger=LEVEL)
    device.chip.selectMode("0:tpx3-seq-toa-tot")
    outcomes = []

    def inside(packets):
        for call in (device.acq.end, device.acq.begin):
            try:
                call("1")
                outcomes.append("done")
            except errors.VexoSdkInvalidOperationError:
                outcomes.append("refused")
        device.acq.abort("1")
        outcomes.append("aborted")

    device.acq.setDataCallback("1", inside)
    device.acq.begin("1")
    data.queue(index, seq_toa_tot(data))
    # The abort inside ended the receive: end returns without one from here.
    within(lambda: device.acq.end("1"), "end after the abort inside the callback")
    assert outcomes == ["refused", "refused", "aborted"]


@pytest.mark.parametrize("device_type", [5, 3])
def test_abort_while_end_waits(open_device, device_type):
    if device_type == 5:
        device, index = first_family(open_device, trigger=LEVEL)
        device.chip.selectMode("0:tpx3-dd-toa-tot")
    else:
        # Hardware-triggered frames stream until the abort.
        device, index = open_device(device_type)
        device.chip.refresh()
        device.chip.selectMode("0:tpx-medipix")
        device.trigger.selectMode("hardware-start-shutter-duration")
        device.trigger.setShutterDuration(0.001)
    device.acq.setDataCallback("1", lambda *arguments: None)
    device.acq.begin("1")
    ended = threading.Event()
    failure = []

    def end():
        try:
            device.acq.end("1")
        except BaseException as e:
            failure.append(e)
        ended.set()

    threading.Thread(target=end, daemon=True).start()
    # The end waits for a receive that only the abort ends.
    assert not ended.wait(0.3)
    device.acq.abort("1")
    assert ended.wait(WAIT), "end did not return after the abort"
    assert failure == []


def test_mode_switched_after_registration_is_refused_at_begin(open_device, data):
    device, index = first_family(open_device)
    device.chip.selectMode("0:tpx3-dd-toa-tot")
    device.acq.setDataCallback("1", print)
    for mode in ("0:tpx3-seq-toa-tot", "0:tpx3-dd-toa-tot-vec"):
        device.chip.selectMode(mode)
        with pytest.raises(errors.VexoSdkInvalidOperationError) as refused:
            device.acq.begin("1")
        assert '"0:tpx3-dd-toa-tot"' in str(refused.value) and f'"{mode}"' in str(refused.value)
    # The sorted mode reads what dd's callback reads; raw cannot read the sorted mode.
    device.chip.selectMode("0:tpx3-sorted-dd-toa-tot")
    seen = Deliveries()
    device.acq.setDataCallback("1", seen)
    device.chip.selectMode("0:tpx3-dd-toa-tot")
    shutter = small_shutter(data)
    acquire(device, lambda: data.queue_generated(index, shutter))
    assert seen.joined(0).tolist() == shutter.hits.tolist()
    device.chip.selectMode("0:tpx3-seq-toa-tot")
    device.acq.setRawDataCallback("1", print)
    select(device, "0:tpx3-binned-count-sums")
    with pytest.raises(errors.VexoSdkInvalidOperationError, match='"0:raw-data"'):
        device.acq.begin("1")


def test_exit_in_the_middle_of_an_acquisition(detectors, emulator, data):
    serial = "ACQEXIT5"
    index = detectors(f"type=5,serial={serial}")
    code = textwrap.dedent(f"""
        import sys, threading
        from vexosdk import errors, vexo
        device = vexo.Device()
        device.open("usb:sn:{serial}")
        device.chip.selectMode("0:tpx3-seq-toa-tot")
        device.trigger.selectMode("{LEVEL}")
        seen = threading.Event()
        device.acq.setDataCallback("1", lambda packets: seen.set())
        device.acq.begin("1")
        print("begun", flush=True)
        assert seen.wait({WAIT})
        print("leaving", flush=True)
    """)
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR), UMOCKDEV_DIR=emulator.root)
    child = subprocess.Popen([sys.executable, "-P", "-c", code], env=env, cwd=str(BUILD_DIR),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first = within(child.stdout.readline, "the child's begin", SUBPROCESS_LIMIT)
        assert first.strip() == "begun", child.stderr.read() if child.poll() is not None else ""
        # Shutters keep coming while the child leaves.
        for _ in range(20):
            data.queue(index, seq_toa_tot(data))
        out, err = child.communicate(timeout=SUBPROCESS_LIMIT)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    assert out.split() == ["leaving"]
    assert "Fatal Python error" not in err


def test_the_acquisition_module_imports_first_in_a_fresh_interpreter(python_run):
    # Either of the acquisition and chip modules may be imported first.
    for first, second in (("acquisition", "chip"), ("chip", "acquisition")):
        result = python_run(f"import vexosdk.{first}, vexosdk.{second}, vexosdk.vexo; print('ok')")
        assert result.returncode == 0 and result.stdout.split() == ["ok"], result.stderr


# --- The object --------------------------------------------------------------------------------

Acquisition = getattr(acquisition, "__Acquisition")
Chip = getattr(chip, "__Chip")


def test_construction_and_the_device_attribute():
    ctx = context._Context()
    chip_object = Chip(ctx)
    for args, kwargs in [((ctx, chip_object), {}), ((), {"ctx": ctx, "chip": chip_object}),
                         ((None, None), {})]:
        assert type(Acquisition(*args, **kwargs)) is Acquisition
    for args in [(), (ctx,), (ctx, chip_object, 1), (1, chip_object), (ctx, ctx)]:
        with pytest.raises(TypeError):
            Acquisition(*args)
    device = vexo.Device()
    assert type(device.acq) is Acquisition
    assert device.acq.__class__.__doc__.splitlines()[-1].strip().endswith(
        "Should not be used on its own, access it via :obj:`~vexosdk.vexo.Device`.")
    with pytest.raises(TypeError):
        device.acq = 1
    device.acq = None
    assert device.acq is None


def test_a_none_context_reaches_no_library_call():
    acq = Acquisition(None, Chip(None))
    calls = [("getChannelIds", ()), ("_Acquisition__getChannelCount", ()),
             ("_Acquisition__getChannelId", (0,)), ("begin", ("1",)), ("abort", ("1",)),
             ("end", ("1",)), ("setDataCallback", ("1", print)),
             ("setRawDataCallback", ("1", print))]
    for name, args in calls:
        with pytest.raises(errors.VexoSdkInvalidOperationError) as caught:
            getattr(acq, name)(*args)
        assert caught.value.args == ("Context is not valid",), name
    with pytest.raises(AttributeError):
        Acquisition(context._Context(), None).begin(1)


def test_channels(open_device):
    for device_type in (5, 3):
        device, _ = open_device(device_type)
        assert device.acq.getChannelIds() == ["1"]
        with pytest.raises(errors.VexoSdkInvalidArgumentError,
                           match="Acquisition channel out of range"):
            device.acq._Acquisition__getChannelId(1)


@pytest.mark.parametrize("call,code,text", [
    ("begin", errors.VexoSdkInvalidArgumentError, "Acquisition data callback not found"),
    ("end", errors.VexoSdkInternalException, "Acquisition not started"),
    ("abort", errors.VexoSdkInvalidArgumentError, "Acquisition channel out of range")])
def test_a_failure_keeps_its_own_text_through_the_pause(open_device, monkeypatch, call, code,
                                                        text):
    device, _ = first_family(open_device)
    device.chip.selectMode("0:tpx3-dd-toa-tot")
    # During the pause the same thread's successful call replaces the context's text.
    pausing = PausingTime(device.acq.getChannelIds)
    monkeypatch.setattr(acquisition, "time", pausing)
    with pytest.raises(code) as caught:
        getattr(device.acq, call)("2" if call == "abort" else "1")
    assert text in caught.value.args[0]
    assert pausing.pauses == [0.1]


def test_a_device_dropped_without_finalize_releases_its_context(detectors, data):
    # The registrations go with the acquisition object, so nothing keeps the context: it is
    # deleted, which closes the detector for the next Device.
    index = detectors("type=5,serial=ACQDROP5")
    held = context._heldCount()
    device = vexo.Device()
    device.open("usb:sn:ACQDROP5")
    device.chip.selectMode("0:tpx3-seq-toa-tot")
    seen = Deliveries()
    device.acq.setDataCallback("1", seen)
    assert context._heldCount() == held + 1
    refs = sys.getrefcount(seen)
    del device
    assert context._heldCount() == held and sys.getrefcount(seen) == refs - 1
    again = vexo.Device()
    for _ in range(int(WAIT * 20)):
        try:
            again.open("usb:sn:ACQDROP5")
            break
        except errors.VexoSdkInternalException:
            threading.Event().wait(0.05)  # the old context is deleted on a thread of its own
    assert again.isOpened()
    again.close()
    again.finalize()


def test_a_hand_built_data_driven_shutter(open_device, data):
    # The shutter's time packet, three hits and TDC packets for lists 0 and 2, then 1: the
    # records carry the extended times, the metadata the shutter start and the TDC times.
    device, index = first_family(open_device)
    device.chip.selectMode("0:tpx3-dd-toa-tot")
    seen = Deliveries()
    device.acq.setDataCallback("1", seen)
    start = 0x0012FFF0
    hits = [(0x1234, 17, start + 3, 5), (0x0001, 1023, start + 0x20, 0),
            (0xFFFF, 0, start + 40, 15)]
    packets = [data.time_packet(start)]
    packets += [data.dd_packet(a, tot, ticks & 0xFFFF, fine) for a, tot, ticks, fine in hits]
    packets += [data.tdc_packet(0b101, start + 50), data.tdc_packet(0b010, start + 60)]
    acquire(device, lambda: data.queue(index, packets))
    call = seen.wait(1)[0]
    expect_records(call[0], acquisition.toa_tot_struct,
                   [(a, tot, ticks << 4 | fine) for a, tot, ticks, fine in hits])
    assert call[1]["shutterStart"] == start << 4
    assert [t["array"].tolist() for t in call[1]["tdcs"]] == \
        [[(start + 50) << 4], [(start + 60) << 4], [(start + 50) << 4]]


def test_a_frame_of_the_wrong_size_is_refused(open_device, data):
    device, index = open_device(3)
    with pytest.raises(RuntimeError, match="131072"):
        data.set_frame(index, np.zeros(100, np.uint16))

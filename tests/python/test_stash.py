"""vexosdk.stash: the memory records, the layout tree built from the private queries, and read
and program with every conversion before the call. Without a device a subclass of __Stash
answers the queries (they are reached by attribute lookup); the memories themselves are checked
against the emulator's back doors once a device type has its model."""
import gc
import weakref

import numpy as np
import pytest

from vexosdk import context, errors, stash

Stash = getattr(stash, "__Stash")
Sector, Region, NonVolatileMemory = stash.Sector, stash.Region, stash.NonVolatileMemory
PRIVATE = ("getCount", "getId", "getPartNumber", "getRegionCount", "getSectorCount",
           "getSectorSize", "getSectorAddressRange", "retrieveStashRegions",
           "retrieveRegionSectors")


def unopened():
    return context._Context()


def test_module_namespace_and_private_names():
    names = [n for n in vars(stash) if not n.startswith("__") or n == "__Stash"]
    assert names[:4] == ["__Stash", "Sector", "Region", "NonVolatileMemory"]
    for name in PRIVATE:
        assert callable(getattr(Stash, f"_Stash__{name}"))
    assert Stash.__doc__.startswith("Non-volatile memory object.")


# --- Records ----------------------------------------------------------------------------------

@pytest.mark.parametrize("first,last,ok", [
    (0, 2147483647, True), (-2147483648, 0, True), (0, 2147483648, False), (-2147483649, 0, False)])
def test_sector_addresses_are_c_ints(first, last, ok):
    if ok:
        sector = Sector(first, last)
        assert (sector.startingAddress, sector.endingAddress) == (first, last)
    else:
        with pytest.raises(OverflowError, match="value too large to convert to int"):
            Sector(first, last)


@pytest.mark.parametrize("make,name,value", [
    (lambda: Region(4, None), "sectors", None),
    (lambda: Region(4, []), "sectors", []),
    (lambda: NonVolatileMemory(None, "a", "b", None), "regions", None),
    (lambda: NonVolatileMemory(None, None, None, []), "id", None),
    (lambda: NonVolatileMemory(None, "a", None, []), "partNumber", None),
])
def test_none_and_exact_types_are_accepted(make, name, value):
    assert getattr(make(), name) == value


class StrSub(str):
    pass


class ListSub(list):
    pass


@pytest.mark.parametrize("build,text", [
    (lambda: Region(4, (Sector(0, 1),)), "Expected list, got tuple"),
    (lambda: Region(4, ListSub()), "Expected list, got ListSub"),
    (lambda: NonVolatileMemory(None, b"id", "p", []), "Expected str, got bytes"),
    (lambda: NonVolatileMemory(None, StrSub("id"), "p", []), "Expected str, got StrSub"),
    (lambda: NonVolatileMemory(None, "id", 5, []), "Expected str, got int"),
    (lambda: NonVolatileMemory(None, "id", "p", ()), "Expected list, got tuple"),
    (lambda: NonVolatileMemory(1, "id", "p", []),
     "Cannot convert int to vexosdk.context._Context"),
])
def test_refused_constructions(build, text):
    with pytest.raises(TypeError) as caught:
        build()
    assert str(caught.value) == text


def test_records_are_read_only_and_stored_by_reference():
    sectors = [Sector(0, 127)]
    region = Region(128, sectors)
    assert region.sectors is sectors
    memory = NonVolatileMemory(unopened(), "i2c0-eeprom", "24CS512", [region])
    assert (memory.id, memory.partNumber, memory.regions[0] is region) == \
        ("i2c0-eeprom", "24CS512", True)
    for obj, name in [(sectors[0], "startingAddress"), (sectors[0], "endingAddress"),
                      (region, "sectorSize"), (region, "sectors"), (memory, "id"),
                      (memory, "partNumber"), (memory, "regions")]:
        with pytest.raises(AttributeError):
            setattr(obj, name, getattr(obj, name))
        with pytest.raises(AttributeError):
            delattr(obj, name)
    assert not hasattr(memory, "_NonVolatileMemory__context")
    assert not hasattr(memory, "__context")


def test_collector_tracking():
    assert not gc.is_tracked(Sector(0, 1))
    assert gc.is_tracked(Region(1, []))
    assert gc.is_tracked(NonVolatileMemory(None, "a", "b", []))


def test_cycles_through_the_records_are_collected():
    class Marker:
        pass

    region = Region(1, [])
    memory = NonVolatileMemory(unopened(), "a", "b", [])
    markers = [Marker(), Marker()]
    probes = [weakref.ref(m) for m in markers]
    region.sectors.extend([region, markers[0]])
    memory.regions.extend([memory, markers[1]])
    del region, memory, markers
    gc.collect()
    assert [p() for p in probes] == [None, None]


# --- Read and program: conversions before the call ---------------------------------------------

def memory_of(memoryId="spi0-flash"):
    return NonVolatileMemory(unopened(), memoryId, "S25FS128S", [])


REFUSED_READS = [
    ((0, 0), IndexError, r"Out of bounds on buffer access \(axis 0\)"),
    ((-1, 4), OverflowError, "can't convert negative value to uint32_t"),
    ((2 ** 32, 4), OverflowError, "value too large to convert to uint32_t"),
    ((0.5j, 4), TypeError, None),
    ((0, -1), ValueError, "negative dimensions"),
]

REFUSED_PROGRAMS = [
    ((0, bytearray()), IndexError, r"Out of bounds on buffer access \(axis 0\)"),
    ((0, b"ab"), (BufferError, ValueError), None),
    ((0, np.zeros((2, 2), np.uint8)), ValueError, "Buffer has wrong number of dimensions"),
    ((0, np.zeros(4, np.uint16)), ValueError, "Buffer dtype mismatch"),
    # The exporter may refuse a strided view before the module's own check does.
    ((0, np.zeros(8, np.uint8)[::2]), (ValueError, BufferError), "C.contiguous"),
    ((0, [1, 2]), TypeError, None),
    ((-1, bytearray(2)), OverflowError, "can't convert negative value to uint32_t"),
    ((2 ** 32, bytearray(2)), OverflowError, "value too large to convert to uint32_t"),
]


@pytest.mark.parametrize("args,exception,text", REFUSED_READS)
def test_read_refusals(args, exception, text):
    with pytest.raises(exception, match=text):
        memory_of().read(*args)


@pytest.mark.parametrize("args,exception,text", REFUSED_PROGRAMS)
def test_program_refusals(args, exception, text):
    with pytest.raises(exception, match=text):
        memory_of().program(*args)


@pytest.mark.parametrize("memoryId,exception", [
    ("spi\u00e9-flash", UnicodeEncodeError), ("i2c0-eeprom\0x", ValueError)])
def test_identifiers_are_ascii_without_nul(memoryId, exception):
    with pytest.raises(exception):
        memory_of(memoryId).read(0, 4)
    with pytest.raises(exception):
        memory_of(memoryId).program(0, bytearray(4))
    with pytest.raises(exception):
        Stash(unopened())._Stash__getPartNumber(memoryId)


def test_an_id_of_none_refuses_like_a_missing_encode():
    memory = NonVolatileMemory(unopened(), None, None, None)
    for call in (lambda: memory.read(0, 4), lambda: memory.program(0, bytearray(4))):
        with pytest.raises(AttributeError) as caught:
            call()
        assert str(caught.value) == "'NoneType' object has no attribute 'encode'"


@pytest.mark.parametrize("call", [
    lambda m: m.read(4294967295, 1), lambda m: m.read(startingAddress=0, dataLen=3),
    lambda m: m.program(4294967295, bytearray(2)), lambda m: m.program(0, np.ones(3, np.uint8)),
    lambda m: m.program(startingAddress=0, data=memoryview(bytearray(2))),
])
def test_accepted_arguments_reach_the_library(call):
    with pytest.raises(errors.VexoSdkInvalidOperationError, match="^Context is not valid$"):
        call(memory_of())


# --- The tree, from a subclass's answers -------------------------------------------------------

class Layout(Stash):
    """Answers the private queries from `regions` [(sector size, count)], sectors following one
    another from `base`; records every query."""

    def configure(self, regions, base=0, ids=("m0", "m1")):
        self.regions, self.base, self.ids, self.calls = regions, base, ids, []
        return self

    def _Stash__getCount(self):
        self.calls.append(("count",))
        return len(self.ids)

    def _Stash__getId(self, index):
        self.calls.append(("id", index))
        return self.ids[index]

    def _Stash__getPartNumber(self, stashId):
        self.calls.append(("part", stashId))
        if stashId not in self.ids:
            return super()._Stash__getPartNumber(stashId)
        return "PART"

    def _Stash__getRegionCount(self, stashId):
        self.calls.append(("regions", stashId))
        return len(self.regions)

    def _Stash__getSectorCount(self, stashId, regionIdx):
        self.calls.append(("count", regionIdx))
        return self.regions[regionIdx][1]

    def _Stash__getSectorSize(self, stashId, regionIdx):
        self.calls.append(("size", regionIdx))
        return self.regions[regionIdx][0]

    def _Stash__getSectorAddressRange(self, stashId, sectorIdx):
        self.calls.append(("range", sectorIdx))
        address = self.base
        for size, count in self.regions:
            if sectorIdx < count:
                return (address + sectorIdx * size, address + (sectorIdx + 1) * size - 1)
            sectorIdx -= count
            address += size * count
        raise AssertionError("sector past the layout")


def layout(regions, **kwargs):
    return Layout(unopened()).configure(regions, **kwargs)


def tree(memory):
    return [(r.sectorSize, [(s.startingAddress, s.endingAddress) for s in r.sectors])
            for r in memory.regions]


def test_ids_in_index_order():
    stash_ = layout([], ids=("a", "b", "c"))
    assert stash_.getIds() == ["a", "b", "c"]
    assert stash_.calls == [("count",), ("id", 0), ("id", 1), ("id", 2)]
    assert layout([], ids=()).getIds() == []


def test_query_order_and_the_global_sector_offset():
    stash_ = layout([(4096, 2), (32768, 0), (65536, 2)])
    memory = stash_.selectMemory("m1")
    assert (memory.id, memory.partNumber) == ("m1", "PART")
    assert stash_.calls == [
        ("part", "m1"), ("regions", "m1"),
        ("size", 0), ("count", 0), ("range", 0), ("range", 1), ("count", 0),
        # A region without sectors keeps the offset: the next region starts at global index 2.
        ("size", 1), ("count", 1), ("count", 1),
        ("size", 2), ("count", 2), ("range", 2), ("range", 3), ("count", 2)]
    assert tree(memory) == [(4096, [(0, 4095), (4096, 8191)]), (32768, []),
                            (65536, [(8192, 73727), (73728, 139263)])]


def test_memory_without_regions():
    assert layout([]).selectMemory("m0").regions == []


def test_an_unknown_id_fails_at_the_part_number_with_no_layout_query():
    stash_ = layout([(4096, 2)])
    with pytest.raises(errors.VexoSdkInvalidOperationError, match="Context is not valid"):
        stash_.selectMemory("other")
    assert stash_.calls == [("part", "other")]


def test_addresses_beyond_a_c_int_cannot_make_a_sector():
    stash_ = layout([(4096, 1)], base=2147483648)
    assert stash_._Stash__getSectorAddressRange("m0", 0) == (2147483648, 2147487743)
    with pytest.raises(OverflowError, match="value too large to convert to int"):
        stash_.selectMemory("m0")


def test_an_address_range_must_be_two_values():
    class Three(Layout):
        def _Stash__getSectorAddressRange(self, stashId, sectorIdx):
            return (0, 1, 2)

    with pytest.raises(ValueError):
        Three(unopened()).configure([(4096, 1)]).selectMemory("m0")


# --- Against the emulator ---------------------------------------------------------------------

IDS = {
    1: ["i2c0-eeprom", "i2c0-eeprom-security", "spi0-flash"],
    3: ["i2c0-eeprom", "i2c0-eeprom-security", "spi0-flash", "spi1-flash"],
    5: ["i2c0-eeprom", "i2c0-eeprom-security", "i2c0-eeprom-if", "i2c0-eeprom-if-security",
        "spi0-flash"],
    7: ["i2c0-eeprom", "i2c0-eeprom-security", "spi0-flash", "spi1-flash"],
    8: ["i2c0-eeprom", "i2c0-eeprom-security", "spi0-flash", "spi1-flash"],
}
TYPES = sorted(IDS)

# The chip behind each id, as the emulator's back doors name it, and where its addresses start.
BACK_DOOR = {"i2c0-eeprom": (("eeprom", 0), 0), "i2c0-eeprom-security": (("security", 0), 2048),
             "i2c0-eeprom-if": (("eeprom", 3), 0), "i2c0-eeprom-if-security": (("security", 3), 2048),
             "spi0-flash": (("flash", 0), 0), "spi1-flash": (("flash", 1), 0)}

# S25FS128S layouts by configuration: (sector size, count) per region.
FLASH_LAYOUTS = {0: [(4096, 8), (32768, 1), (65536, 255)],
                 2: [(65536, 255), (32768, 1), (4096, 8)],
                 4: [(65536, 256)]}
GENERIC_DEFAULT = [(4096, 8), (65536, 255)]


def back_door(device_type, memoryId):
    if device_type == 8 and memoryId == "spi0-flash":
        return ("generic",), 0
    return BACK_DOOR[memoryId]


def expected_tree(regions, base=0):
    result, address = [], base
    for size, count in regions:
        result.append((size, [(address + i * size, address + (i + 1) * size - 1)
                              for i in range(count)]))
        address += size * count
    return result


@pytest.mark.parametrize("device_type", TYPES)
def test_ids_per_type(open_device, device_type):
    device, _ = open_device(device_type)
    assert device.stash.getIds() == IDS[device_type]


@pytest.mark.parametrize("device_type", TYPES)
def test_eeprom_trees(open_device, device_type):
    device, _ = open_device(device_type)
    eeprom = device.stash.selectMemory("i2c0-eeprom")
    assert type(eeprom) is NonVolatileMemory
    assert eeprom.partNumber == "24CS512"
    assert tree(eeprom) == expected_tree([(128, 512)])
    security = device.stash.selectMemory("i2c0-eeprom-security")
    assert security.partNumber == "24CS512"
    assert tree(security) == [(128, [(2048, 2175), (2176, 2303)])]


@pytest.mark.parametrize("device_type", [1, 3, 5, 7, 8])
@pytest.mark.parametrize("layout_index", sorted(FLASH_LAYOUTS))
def test_s25fs128s_layouts(open_device, device_type, layout_index):
    flashes = [("spi0-flash", 0)] if device_type in (1, 5) else [("spi1-flash", 1)]
    if device_type in (3, 7):
        flashes.append(("spi0-flash", 0))
    device, index = open_device(device_type)
    for memoryId, bus in flashes:
        open_device.emulator.flash_layout(index, bus, layout_index)
        recorder = Recording(vexo_context(device))
        memory = recorder.selectMemory(memoryId)
        assert memory.partNumber == "S25FS128S"
        assert tree(memory) == expected_tree(FLASH_LAYOUTS[layout_index])
        # Region 1's first sector is asked by its index across the memory.
        second = recorder.calls.index(("size", 1)) if len(FLASH_LAYOUTS[layout_index]) > 1 else None
        if second is not None:
            assert next(c for c in recorder.calls[second:] if c[0] == "range") == \
                ("range", FLASH_LAYOUTS[layout_index][0][1])


def test_generic_flash_of_type_8(open_device):
    device, index = open_device(8)
    memory = device.stash.selectMemory("spi0-flash")
    assert tree(memory) == expected_tree(GENERIC_DEFAULT)
    # The library asks the device for the layout once, the first time it is needed.
    open_device.emulator.generic_flash_layout(index, "S25FS", [(65536, 3), (4096, 2)])
    assert tree(device.stash.selectMemory("spi0-flash")) == expected_tree(GENERIC_DEFAULT)
    other, other_index = open_device(8)
    open_device.emulator.generic_flash_layout(other_index, "S25FS", [(65536, 3), (4096, 2)])
    assert tree(other.stash.selectMemory("spi0-flash")) == expected_tree([(65536, 3), (4096, 2)])


class Recording(Stash):
    """Records the layout queries and passes them on to the library."""

    def __init__(self, ctx):
        self.calls = []

    def _Stash__getSectorAddressRange(self, stashId, sectorIdx):
        self.calls.append(("range", sectorIdx))
        return super()._Stash__getSectorAddressRange(stashId, sectorIdx)

    def _Stash__getRegionCount(self, stashId):
        self.calls.append(("regions", stashId))
        return super()._Stash__getRegionCount(stashId)

    def _Stash__getSectorSize(self, stashId, regionIdx):
        self.calls.append(("size", regionIdx))
        return super()._Stash__getSectorSize(stashId, regionIdx)


def vexo_context(device):
    from vexosdk import vexo
    return vexo._contextOf(device)


@pytest.mark.parametrize("device_type", TYPES)
def test_an_unknown_id_makes_no_layout_query(open_device, device_type):
    device, _ = open_device(device_type)
    recorder = Recording(vexo_context(device))
    with pytest.raises((errors.VexoSdkInvalidArgumentError, errors.VexoSdkInternalException)):
        recorder.selectMemory("spi9-flash")
    assert recorder.calls == []


# A place in each EEPROM that a program may take whole: (address, length). The flashes' come
# from the layout they report.
ROUND_TRIP = {"i2c0-eeprom": (256, 200), "i2c0-eeprom-if": (65536 - 128, 128),
              "i2c0-eeprom-security": (2176, 100), "i2c0-eeprom-if-security": (2176, 128)}


@pytest.mark.parametrize("device_type", TYPES)
def test_round_trips_against_the_back_doors(open_device, device_type):
    device, index = open_device(device_type)
    emulator = open_device.emulator
    rng = np.random.default_rng(device_type)
    for memoryId in IDS[device_type]:
        (chip, base) = back_door(device_type, memoryId)
        memory = device.stash.selectMemory(memoryId)
        if memoryId in ROUND_TRIP:
            address, length = ROUND_TRIP[memoryId]
        else:
            # A flash programs whole sectors: the second sector of the layout it reports.
            first, last = device.stash._Stash__getSectorAddressRange(memoryId, 1)
            address, length = first, min(300, last - first + 1)
        # Programmed through the library, seen by the chip.
        data = rng.integers(0, 256, length, dtype=np.uint8)
        memory.program(address, data)
        assert emulator.memory_read(index, chip, address - base, length) == data.tobytes(), memoryId
        # Written by the chip's back door, read through the library.
        other = bytes(rng.integers(0, 256, length, dtype=np.uint8))
        emulator.memory_write(index, chip, address - base, other)
        got = memory.read(address, length)
        assert type(got) is bytes and got == other, memoryId
        if memoryId.endswith("-security"):
            # The factory-programmed half reads too.
            factory = bytes(rng.integers(0, 256, 128, dtype=np.uint8))
            emulator.memory_write(index, chip, 0, factory)
            assert memory.read(2048, 128) == factory, memoryId


@pytest.mark.parametrize("device_type", [5, 7])
def test_library_refusals(open_device, device_type):
    device, index = open_device(device_type)
    eeprom = device.stash.selectMemory("i2c0-eeprom")
    security = device.stash.selectMemory("i2c0-eeprom-security")
    flash = device.stash.selectMemory("spi0-flash")
    cases = [
        (lambda: eeprom.program(1, bytearray(4)), errors.VexoSdkInvalidArgumentError,
         "Write starting address must be page aligned"),
        (lambda: eeprom.read(65535, 2), errors.VexoSdkInvalidArgumentError,
         "Read exceeds 512 Kbit EEPROM address range"),
        (lambda: security.program(2048, bytearray(4)), errors.VexoSdkInvalidArgumentError,
         "Write forbidden to read-only address"),
        (lambda: flash.read(16 * 1024 * 1024 - 1, 2), errors.VexoSdkInvalidArgumentError,
         "Exceeded 128 Mbit flash address range"),
        (lambda: flash.program(1, bytearray(4)), errors.VexoSdkInvalidArgumentError,
         "Write address range is invalid"),
    ]
    for call, exception, text in cases:
        with pytest.raises(exception) as caught:
            call()
        assert caught.value.args == (text,)
    open_device.emulator.eeprom_busy_polls(index, 0, 100)
    with pytest.raises(errors.VexoSdkInternalException) as caught:
        eeprom.program(0, bytearray(128))
    assert caught.value.args == ("Failed to program EEPROM",)
    device.close()
    with pytest.raises(errors.VexoSdkInvalidOperationError) as caught:
        eeprom.read(0, 4)
    assert caught.value.args == ("Context is not valid",)


@pytest.mark.parametrize("device_type", [1, 3])
@pytest.mark.parametrize("erase", [True, False])
def test_a_failing_flash_erase_or_program_raises(open_device, device_type, erase):
    device, index = open_device(device_type)
    flash = device.stash.selectMemory("spi0-flash")
    open_device.emulator.flash_fail_next(index, 0, erase)
    with pytest.raises(errors.VexoSdkInternalException):
        flash.program(0, bytearray(16))


@pytest.mark.parametrize("device_type,chips", [
    (5, [("eeprom", 0), ("eeprom", 3), ("security", 0), ("security", 3), ("flash", 0)]),
    (7, [("eeprom", 0), ("security", 0), ("flash", 0), ("flash", 1)]),
    (8, [("generic",), ("flash", 1)]),
])
def test_the_emulators_back_doors(detectors, device_type, chips):
    # What the device tests above rely on, checked while the models are still missing.
    emulator = detectors.emulator
    index = detectors(f"type={device_type},serial=BD{device_type}")
    for n, chip in enumerate(chips):
        data = bytes((n * 7 + i) & 0xFF for i in range(130))
        emulator.memory_write(index, chip, 100, data)
        assert emulator.memory_read(index, chip, 100, 130) == data, chip
    with pytest.raises(RuntimeError):
        emulator.memory_read(index, ("security", 0), 200, 100)   # past its 256 bytes
    if device_type != 8:
        emulator.flash_layout(index, 0, 2)
        emulator.flash_fail_next(index, 0, True)
        emulator.eeprom_busy_polls(index, 0, 5)
    else:
        with pytest.raises(RuntimeError):
            emulator.memory_read(index, ("generic",), 16744448, 1)   # past the default layout
        emulator.generic_flash_layout(index, "S25FS", [(65536, 2)])
        emulator.memory_read(index, ("generic",), 131071, 1)
        with pytest.raises(RuntimeError):
            emulator.memory_read(index, ("generic",), 131072, 1)

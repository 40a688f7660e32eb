# cython: language_level=3
"""The detector's non-volatile memories: their layout, reading and programming."""
cimport numpy as cnp
from libc.stdint cimport uint8_t, uint32_t

from vexosdk.arguments cimport _callCount, _callIndexedText, _contextHandle, _encodeText
from vexosdk.capi.device_context cimport vexo_ctx_t
from vexosdk.capi.flash cimport *
from vexosdk.context cimport _Context, _checkCode
from vexosdk.errors cimport (VexoSdkInternalException, VexoSdkInvalidOperationError,
                             VexoSdkInvalidArgumentError, VexoSdkNoMemoryException,
                             VexoSdkPointerException, VexoSdkAxiException)

from vexosdk import errors
import numpy as np
cnp.import_array()
from typing import List


cdef bytes _stashId(object stashId):
    return _encodeText(stashId, "ascii", False, "stashId")


ctypedef int (*_RegionIntGetter)(vexo_ctx_t* ctx, const char* flash_id_, int region,
                                 int* value) nogil


# One number of a memory's region, through the whole frame.
cdef int _callRegionInt(_Context ctx, object stashId, object regionIdx,
                        _RegionIntGetter getter) except? -1:
    cdef vexo_ctx_t* handle = _contextHandle(ctx)
    cdef bytes encoded = _stashId(stashId)
    cdef const char* c_id = encoded
    cdef int region = regionIdx
    cdef int value = 0
    cdef int code
    with nogil:
        code = getter(handle, c_id, region, &value)
    _checkCode(code, handle)
    return value


cdef object _exactStr(object value):
    if value is not None and type(value) is not str:
        raise TypeError("Expected %s, got %.200s" % ("str", type(value).__name__))
    return value


cdef str _asciiText(const char* text):
    if text == NULL or text[0] == 0:
        return ""
    return text.decode("ascii", "strict")


cdef class __Stash:
    """Non-volatile memory object.

    Lists the detector's memories and describes one of them with its regions and sectors.
    Should not be used on its own, access it via :obj:`~vexosdk.vexo.Device`."""

    def __cinit__(self, _Context ctx):
        self.__context = ctx

    def getIds(self):
        """Retrieves identifiers of non-volatile memories.

        Returns:
            list[str]: The identifiers, in the library's order.
        """
        _contextHandle(self.__context)
        count = self._Stash__getCount()
        return [self._Stash__getId(i) for i in range(count)]

    def selectMemory(self, stashId):
        """Chooses the non-volatile memory specified by identifier.

        Args:
            stashId (str): Identifier of the memory, one of :meth:`getIds`.

        Returns:
            NonVolatileMemory: The memory with its part number and complete layout.
        """
        _contextHandle(self.__context)
        # The part number first: an identifier the library does not know fails before any
        # layout query.
        partNumber = self._Stash__getPartNumber(stashId)
        regions = self._Stash__retrieveStashRegions(stashId)
        return NonVolatileMemory(self.__context, stashId, partNumber, regions)

    def _Stash__retrieveStashRegions(self, stashId):
        _contextHandle(self.__context)
        regions = []
        regionCount = self._Stash__getRegionCount(stashId)
        # Sectors are numbered across the whole memory.
        offset = 0
        for regionIdx in range(regionCount):
            sectorSize = self._Stash__getSectorSize(stashId, regionIdx)
            sectors = self._Stash__retrieveRegionSectors(stashId, regionIdx, offset)
            regions.append(Region(sectorSize, sectors))
            offset += self._Stash__getSectorCount(stashId, regionIdx)
        return regions

    def _Stash__retrieveRegionSectors(self, stashId, regionIdx, sectorOffset):
        _contextHandle(self.__context)
        sectors = []
        sectorCount = self._Stash__getSectorCount(stashId, regionIdx)
        for sectorIdx in range(sectorCount):
            first, last = self._Stash__getSectorAddressRange(stashId, sectorOffset + sectorIdx)
            sectors.append(Sector(first, last))
        return sectors

    def _Stash__getCount(self):
        return _callCount(self.__context, vexo_flash_count)

    def _Stash__getId(self, stashIdx):
        return _asciiText(_callIndexedText(self.__context, stashIdx, vexo_flash_id))

    def _Stash__getPartNumber(self, stashId):
        cdef vexo_ctx_t* handle = _contextHandle(self.__context)
        cdef bytes encoded = _stashId(stashId)
        cdef const char* c_id = encoded
        cdef const char* text = NULL
        cdef int code
        with nogil:
            code = vexo_flash_part_nr(handle, c_id, &text)
        _checkCode(code, handle)
        return _asciiText(text)

    def _Stash__getRegionCount(self, stashId):
        cdef vexo_ctx_t* handle = _contextHandle(self.__context)
        cdef bytes encoded = _stashId(stashId)
        cdef const char* c_id = encoded
        cdef int count = 0
        cdef int code
        with nogil:
            code = vexo_flash_regions(handle, c_id, &count)
        _checkCode(code, handle)
        return count

    def _Stash__getSectorCount(self, stashId, regionIdx):
        return _callRegionInt(self.__context, stashId, regionIdx, vexo_flash_sector_count)

    def _Stash__getSectorSize(self, stashId, regionIdx):
        return _callRegionInt(self.__context, stashId, regionIdx, vexo_flash_sector_size)

    def _Stash__getSectorAddressRange(self, stashId, sectorIdx):
        cdef vexo_ctx_t* handle = _contextHandle(self.__context)
        cdef bytes encoded = _stashId(stashId)
        cdef const char* c_id = encoded
        cdef int sector = sectorIdx
        cdef uint32_t first = 0
        cdef uint32_t last = 0
        cdef int code
        with nogil:
            code = vexo_flash_sector_address_range(handle, c_id, sector, &first, &last)
        _checkCode(code, handle)
        return (first, last)


cdef class Sector:
    """Contains sector information.

    Attributes:
        startingAddress (int): First address of the sector.
        endingAddress (int): Last address of the sector (inclusive).
    """

    def __cinit__(self, int startingAddress, int endingAddress):
        self.startingAddress = startingAddress
        self.endingAddress = endingAddress


cdef class Region:
    """Contains region information.

    Attributes:
        sectorSize (int): Size of a sector in bytes, the same for every sector of the region.
        sectors (list[Sector]): The sectors of the region, in ascending order.
    """

    def __cinit__(self, int sectorSize, sectors):
        self.sectorSize = sectorSize
        self.sectors = sectors


cdef class NonVolatileMemory:
    """Contains non-volatile memory information.

    Attributes:
        id (str): Identifier of the memory.
        partNumber (str): Ordering part number of the memory chip.
        regions (list[Region]): The regions of the memory, in region index order.
    """

    def __cinit__(self, ctx, id, partNumber, regions):
        self.__context = ctx
        self.id = _exactStr(id)
        self.partNumber = _exactStr(partNumber)
        self.regions = regions

    cdef bytes _encodedId(self):
        if self.id is None:
            raise AttributeError("'NoneType' object has no attribute '%.30s'" % "encode")
        return _encodeText(self.id, "ascii", False, "id")

    def read(self, startingAddress, dataLen):
        """Reads from the selected non-volatile memory.

        Args:
            startingAddress (int): Address of the first byte.
            dataLen: Number of bytes to read.

        Returns:
            The bytes read, as bytes of length dataLen.
        """
        cdef vexo_ctx_t* handle = _contextHandle(self.__context)
        cdef bytes encoded = self._encodedId()
        cdef const char* c_id = encoded
        np_data = np.empty(dataLen, dtype=np.uint8)
        cdef uint8_t[::1] c_dataView = np_data
        cdef uint8_t* c_data = &c_dataView[0]
        cdef size_t c_length = dataLen
        cdef uint32_t c_address = startingAddress
        cdef int code
        with nogil:
            code = vexo_flash_read(handle, c_id, c_address, c_data, &c_length)
        _checkCode(code, handle)
        return np_data.tobytes()

    def program(self, startingAddress, data):
        """Writes to the selected non-volatile memory.

        Args:
            startingAddress (int): Address of the first byte.
            data: The bytes to write: a writable, one-dimensional, contiguous buffer of uint8
                (a bytearray, a numpy uint8 array).
        """
        cdef vexo_ctx_t* handle = _contextHandle(self.__context)
        cdef bytes encoded = self._encodedId()
        cdef const char* c_id = encoded
        view = memoryview(data)
        cdef uint8_t[::1] c_dataView = view
        cdef const uint8_t* c_data = &c_dataView[0]
        cdef size_t c_length = c_dataView.shape[0]
        cdef uint32_t c_address = startingAddress
        cdef int code
        with nogil:
            code = vexo_flash_program(handle, c_id, c_address, c_data, &c_length)
        _checkCode(code, handle)

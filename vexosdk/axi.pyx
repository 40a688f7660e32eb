# cython: language_level=3
"""32-bit registers on the detector's memory-mapped AXI4 / AXI4-Lite bus."""
from libc.stdint cimport uint32_t
from vexosdk.capi.axi cimport *
from vexosdk.capi.device_context cimport vexo_ctx_t
from vexosdk.capi.handles cimport __getErrorMsg
from vexosdk.context cimport _Context, _handle, _checkCode
from vexosdk.errors cimport (__throw, VexoSdkInternalException, VexoSdkInvalidOperationError,
                             VexoSdkInvalidArgumentError, VexoSdkNoMemoryException,
                             VexoSdkPointerException, VexoSdkAxiException)

from vexosdk import errors

# The library's result of a completed transfer: 100 plus the bus response.
cdef int _OKAY = 100


cdef int _checkResponse(int code, vexo_ctx_t* handle) except -1:
    # Negative: the call failed; 102 (SLVERR) and 103 (DECERR): the bus refused, with an
    # empty text.
    _checkCode(code, handle)
    __throw(code, __getErrorMsg(handle))
    return 0


cdef class __Axi:
    """Axi object.
    Should not be used on its own, access it via :obj:`~vexosdk.vexo.Device`."""

    def __cinit__(self, _Context ctx):
        self.__context = ctx

    def read(self, address):
        """
        Read from memory-mapped AXI4/AXI4-Lite slave.

        Args:
            address (int): Read address.

        Returns:
            int: An int representing value read from the specified address (0 to
            4294967295).

        Raises:
            VexoSdkAxiException: The bus answered with an error, or without data.
        """
        cdef uint32_t c_address = address
        cdef vexo_ctx_t* handle = _handle(self.__context)
        cdef uint32_t data = 0
        cdef int code
        with nogil:
            code = vexo_axi_read(handle, c_address, &data)
        _checkResponse(code, handle)
        if code != _OKAY:
            # Only an OKAY read carries a value.
            raise VexoSdkAxiException(
                f"AXI read of 0x{c_address:08x} answered with code {code} and no data")
        return data

    def write(self, address, data):
        """
        Write to memory-mapped AXI4/AXI4-Lite slave.

        Args:
            address (int): Write address.
            data (int): Data to write.

        Raises:
            VexoSdkAxiException: The bus answered with an error.
        """
        cdef uint32_t c_address = address
        cdef uint32_t c_data = data
        cdef vexo_ctx_t* handle = _handle(self.__context)
        cdef int code
        with nogil:
            code = vexo_axi_write(handle, c_address, c_data)
        _checkResponse(code, handle)

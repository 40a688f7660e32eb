# cython: language_level=3
"""Detector configuration and the pixel mask."""
cimport numpy as cnp
from libc.stdint cimport uint8_t

from vexosdk.arguments cimport _contextHandle, _encodeText
from vexosdk.capi.configuration cimport *
from vexosdk.capi.device_context cimport vexo_ctx_t
from vexosdk.context cimport _Context, _checkCode
from vexosdk.errors cimport (VexoSdkInternalException, VexoSdkInvalidOperationError,
                             VexoSdkInvalidArgumentError, VexoSdkNoMemoryException,
                             VexoSdkPointerException, VexoSdkAxiException)

cnp.import_array()

from vexosdk import errors
from typing import NamedTuple
import numpy as np

exec('''
class PixelMaskDimensions(NamedTuple):
    """Contains dimensions of pixel mask.

    Attributes:
        width (int): Width of the pixel mask.
        height (int): Height of the pixel mask.
    """
    width: int
    height: int
''', globals())

# Between the two numbers of the size mismatch texts.
cdef str _GAP = " " * 17


cdef class __Configuration:
    """Configuration object.
    Should not be used on its own, access it via :obj:`~vexosdk.vexo.Device`."""

    def __cinit__(self, _Context ctx):
        self.__context = ctx

    def load(self, configType, content):
        """Loads configuration.

        Args:
            configType (str): Type of configuration, e.g. "xml" or "yml".
            content (str): Content of configuration represented as str.
        """
        cdef vexo_ctx_t* handle = _contextHandle(self.__context)
        cdef bytes byte_configType = _encodeText(configType, "utf-8", True, "configType")
        cdef bytes byte_content = _encodeText(content, "utf-8", True, "content")
        cdef const char* c_configType = byte_configType
        cdef const char* c_content = byte_content
        cdef int code
        with nogil:
            code = vexo_load_configuration(handle, c_configType, c_content)
        _checkCode(code, handle)

    def getMaskSize(self):
        """Retrieves dimensions (width, height) of pixel mask.

        Returns:
            PixelMaskDimensions: The width and height of the pixel mask.
        """
        cdef vexo_ctx_t* handle = _contextHandle(self.__context)
        cdef pixel_mask_size c_maskSize
        c_maskSize.width = 0
        c_maskSize.height = 0
        cdef int code
        with nogil:
            code = vexo_get_pixel_mask_size(handle, &c_maskSize)
        _checkCode(code, handle)
        return globals()["PixelMaskDimensions"](c_maskSize.width, c_maskSize.height)

    def getMask(self):
        """Retrieves current pixel mask.

        Each uint8 element represents a mask of a single pixel: 0 means the pixel is unmasked,
        non-zero implies pixel is masked. The array is stored in column-major order: its shape is
        (width, height) and element [i, j] is pixel i * height + j of the library's mask.

        Returns:
            numpy.ndarray: uint8 array of shape (width, height).
        """
        cdef vexo_ctx_t* handle = _contextHandle(self.__context)
        maskSize = self.getMaskSize()
        expectedLen = maskSize.width * maskSize.height
        np_mask = np.zeros(expectedLen, dtype=np.uint8, order='C')
        cdef uint8_t[::1] c_dataView = np_mask
        cdef pixel_mask c_pixelMask
        c_pixelMask.data = &c_dataView[0]
        c_pixelMask.data_len = expectedLen
        cdef size_t c_retrievedLen = 0
        cdef int code
        with nogil:
            code = vexo_get_pixel_mask(handle, &c_pixelMask, &c_retrievedLen)
        _checkCode(code, handle)
        if c_retrievedLen != expectedLen:
            raise VexoSdkInternalException(
                "Pixel mask real size (== %d) !=%sexpected size (== %d)"
                % (c_retrievedLen, _GAP, expectedLen))
        return np_mask.reshape((maskSize.width, maskSize.height))

    def setMask(self, mask) -> None:
        """Sets pixel mask.

        Each uint8 element represents a mask of a single pixel: 0 means the pixel is unmasked,
        non-zero implies pixel is masked. The array is expected to be in column-major order, as
        :meth:`getMask` returns it. No element type is converted: uint8 (or bool) only.

        Args:
            mask: 2D numpy array of uint8 of shape (width, height), or a 1D one of
                width * height elements.
        """
        cdef vexo_ctx_t* handle = _contextHandle(self.__context)
        flat = mask.flatten()
        view = memoryview(flat)
        if view.format == "?":
            # One byte, 0 or 1, per pixel: the same bytes as the uint8 mask.
            view = view.cast("B")
        cdef uint8_t[::1] c_dataView = view
        maskSize = self.getMaskSize()
        shape = getattr(mask, "shape", None)
        if shape is not None and len(shape) != 1 and tuple(shape) != (maskSize.width,
                                                                    maskSize.height):
            # Only the count would be checked below, and a (height, width) or otherwise re-cut
            # array would mask other pixels.
            raise ValueError("The mask's shape %s is not (width, height) == (%d, %d)"
                             % (tuple(shape), maskSize.width, maskSize.height))
        if maskSize.width * maskSize.height != c_dataView.shape[0]:
            raise VexoSdkInternalException(
                "Provided mask size (== %d) !=%sexpected mask size (== %d)"
                % (c_dataView.shape[0], _GAP, maskSize.width * maskSize.height))
        cdef pixel_mask c_pixelMask
        c_pixelMask.data = &c_dataView[0]
        c_pixelMask.data_len = c_dataView.shape[0]
        cdef int code
        with nogil:
            code = vexo_set_pixel_mask(handle, &c_pixelMask)
        _checkCode(code, handle)

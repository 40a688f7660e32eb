# cython: language_level=3
"""Who the opened detector is and how it is attached."""
from vexosdk.capi.unit_traits cimport *
from vexosdk.capi.device_context cimport vexo_ctx_t
from vexosdk.context cimport _Context, _handle, _callText, _callFlag, _checkCode
from vexosdk.errors cimport (VexoSdkInternalException, VexoSdkInvalidOperationError,
                             VexoSdkInvalidArgumentError, VexoSdkNoMemoryException,
                             VexoSdkPointerException, VexoSdkAxiException)

from vexosdk import errors
from typing import NamedTuple

exec('''
class VidPid(NamedTuple):
    """Contains vendor id and product id of the USB device.

    Attributes:
        vendorId (int): Vendor id of the USB device.
        productId (int): Product id of the USB device.
    """
    vendorId: "int"
    productId: "int"
''', globals())


cdef class __UnitTraits:
    """UnitTraits object.
    Should not be used on its own, access it via :obj:`~vexosdk.vexo.Device`."""

    def __cinit__(self, _Context ctx):
        self.__context = ctx

    def getManufacturer(self):
        """Retrieves the manufacturer of the device.

        Returns:
            str: The USB manufacturer text.
        """
        return _callText(self.__context, vexo_dev_prop_get_manufacturer)

    def getProduct(self):
        """Retrieves the product name of the device.

        Returns:
            str: The USB product text followed by " rev. " and the board revision.
        """
        return _callText(self.__context, vexo_dev_prop_get_product)

    def getSerialNumber(self):
        """Retrieves the serial number of the device.

        Returns:
            str: The USB serial number.
        """
        return _callText(self.__context, vexo_dev_prop_get_serial_number)

    def getConnectionString(self):
        """Retrieves the connection string (locator) of the device.

        Returns:
            str: "usb:sn:" followed by the serial number, whichever locator opened the device.
        """
        return _callText(self.__context, vexo_dev_prop_get_connection_string)

    def getUsbVidPid(self):
        """Retrieves the vendor id and product id of the device.

        Returns:
            VidPid: The USB vendor and product ids.
        """
        cdef vexo_ctx_t* handle = _handle(self.__context)
        cdef unsigned short vid = 0
        cdef unsigned short pid = 0
        cdef int code
        with nogil:
            code = vexo_dev_prop_usb_get_vid_pid(handle, &vid, &pid)
        _checkCode(code, handle)
        return globals()["VidPid"](<int>vid, <int>pid)

    def getUsbInstancePath(self):
        """Retrieves the instance path of the device.

        Returns:
            str: The USB bus number and port path.
        """
        return _callText(self.__context, vexo_dev_prop_usb_get_instance_path)

    def isUsbHighSpeed(self):
        """Checks whether the device is high speed.

        Returns:
            bool: True on a USB 2 high-speed link only.
        """
        return _callFlag(self.__context, vexo_dev_prop_usb_is_high_speed)

    def isUsbSuperSpeed(self):
        """Checks whether the device is super speed.

        Returns:
            bool: True on a SuperSpeed or SuperSpeed+ link.
        """
        return _callFlag(self.__context, vexo_dev_prop_usb_is_super_speed)

// Getters on the enumeration handle (contract: vexo/enumeration.h). The handle's data
// interface stands in for the device test; the USB facts come from a second interface that a
// listed device may lack.
#include <cstdint>
#include <string_view>

#include "vexo/enumeration.h"
#include "vexo_sdkcpp/call_frame.hpp"
#include "vexo_sdkcpp/enumeration.hpp"

using vexo_sdkcpp::IEnumerationData;

extern "C" {

// Hands out a pointer into text the device object provides, with no copy made here. The view's
// length is dropped, so a C caller relies on a terminating zero in that storage. The handle is a
// local made for one call of the user's function, so a caller that wants to keep the string copies
// it before returning.
VEXO_API int vexo_enum_get_connection_string(vexo_enum_t* e, const char** connection_string_) {
    return vexo::CallData(e, __func__, {VEXO_ARG(connection_string_)}, [&](IEnumerationData& device) {
        const std::string_view text = device.GetConnectionString();
        *connection_string_ = text.data();
    });
}

VEXO_API int vexo_enum_get_manufacturer(vexo_enum_t* e, const char** manufacturer_) {
    return vexo::CallData(e, __func__, {VEXO_ARG(manufacturer_)}, [&](IEnumerationData& device) {
        const std::string_view text = device.GetManufacturer();
        *manufacturer_ = text.data();
    });
}

VEXO_API int vexo_enum_get_product(vexo_enum_t* e, const char** product_) {
    return vexo::CallData(e, __func__, {VEXO_ARG(product_)}, [&](IEnumerationData& device) {
        const std::string_view text = device.GetProduct();
        *product_ = text.data();
    });
}

VEXO_API int vexo_enum_get_serial_number(vexo_enum_t* e, const char** serial_) {
    return vexo::CallData(e, __func__, {VEXO_ARG(serial_)}, [&](IEnumerationData& device) {
        const std::string_view text = device.GetSerial();
        *serial_ = text.data();
    });
}

VEXO_API int vexo_enum_usb_get_instance_path(vexo_enum_t* e, const char** instance_path_) {
    return vexo::CallData(e, __func__, {VEXO_ARG(instance_path_)}, [&](IEnumerationData& device) {
        // The USB part comes back as a reference, so there is no null to test here; a throw from
        // this query or from the path getter ends the call before the output is written.
        const std::string_view text = device.GetUsbEnumerationDataImplementation().GetDeviceInstancePath();
        *instance_path_ = text.data();
    });
}

VEXO_API int vexo_enum_usb_get_vid_pid(vexo_enum_t* e, unsigned short* vid_, unsigned short* pid_) {
    // Both pointers are checked before the body runs, so a valid vid_ with a null pid_ fails
    // without writing the vendor id.
    return vexo::CallData(e, __func__, {VEXO_ARG(vid_), VEXO_ARG(pid_)}, [&](IEnumerationData& device) {
        auto& usb = device.GetUsbEnumerationDataImplementation();
        const uint16_t vid = usb.GetVendorId();
        // Both ids are read before either is written: a failing product id leaves the vendor id
        // output as it was too.
        const uint16_t pid = usb.GetProductId();
        *vid_ = vid;
        *pid_ = pid;
    });
}

VEXO_API int vexo_enum_usb_is_high_speed(vexo_enum_t* e, int* is_highspeed_) {
    return vexo::CallData(e, __func__, {VEXO_ARG(is_highspeed_)}, [&](IEnumerationData& device) {
        const bool high_speed = device.GetUsbEnumerationDataImplementation().IsHighSpeedDevice();
        *is_highspeed_ = high_speed ? 1 : 0;
    });
}

// Asked separately from high speed; neither getter derives its answer from the other, so a caller
// that needs the bus speed queries both.
VEXO_API int vexo_enum_usb_is_super_speed(vexo_enum_t* e, int* is_superspeed_) {
    return vexo::CallData(e, __func__, {VEXO_ARG(is_superspeed_)}, [&](IEnumerationData& device) {
        const bool super_speed = device.GetUsbEnumerationDataImplementation().IsSuperSpeedDevice();
        *is_superspeed_ = super_speed ? 1 : 0;
    });
}

// Goes around the usual frame, which would store this call's own result and so erase the text
// being read. A null message_ is logged and returned as a code, yet the earlier text stays
// readable. The returned pointer ends with the handle, when the user's function returns.
VEXO_API int vexo_enum_get_last_error(vexo_enum_t* e, const char** message_) {
    return vexo::ReadLastError(e, message_, __func__);
}

}  // extern "C"

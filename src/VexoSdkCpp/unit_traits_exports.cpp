// The device-property exports (contract: vexo/unit_traits.h). The texts are held by the
// transport's device properties.
#include <cstdint>
#include <string_view>

#include "vexo/unit_traits.h"
#include "vexo_sdkcpp/call_frame.hpp"
#include "vexo_sdkcpp/enumeration.hpp"

using vexo_sdkcpp::IUnitTraits;
using vexo_sdkcpp::IUsbUnitTraits;

extern "C" {

// Hands out the view's own pointer without a copy: the caller must not free it, and it is usable
// only as long as the device properties keep the text. The length is dropped, so the text must end
// in a zero byte.
VEXO_API int vexo_dev_prop_get_connection_string(vexo_ctx_t* ctx, const char** connection_string_) {
    return vexo::CallService<IUnitTraits>(ctx, __func__, {VEXO_ARG(connection_string_)}, [&](IUnitTraits& unit) {
        const std::string_view text = unit.GetConnectionString();
        *connection_string_ = text.data();
    });
}

// The view is fetched before the output is written, so a getter that throws leaves *manufacturer_
// unchanged.
VEXO_API int vexo_dev_prop_get_manufacturer(vexo_ctx_t* ctx, const char** manufacturer_) {
    return vexo::CallService<IUnitTraits>(ctx, __func__, {VEXO_ARG(manufacturer_)}, [&](IUnitTraits& unit) {
        const std::string_view text = unit.GetManufacturer();
        *manufacturer_ = text.data();
    });
}

VEXO_API int vexo_dev_prop_get_product(vexo_ctx_t* ctx, const char** product_) {
    return vexo::CallService<IUnitTraits>(ctx, __func__, {VEXO_ARG(product_)}, [&](IUnitTraits& unit) {
        const std::string_view text = unit.GetProduct();
        *product_ = text.data();
    });
}

VEXO_API int vexo_dev_prop_get_serial_number(vexo_ctx_t* ctx, const char** serial_) {
    return vexo::CallService<IUnitTraits>(ctx, __func__, {VEXO_ARG(serial_)}, [&](IUnitTraits& unit) {
        const std::string_view text = unit.GetSerial();
        *serial_ = text.data();
    });
}

// Served by IUsbUnitTraits, not IUnitTraits, so this call depends on a different interface from
// the general properties above.
VEXO_API int vexo_dev_prop_usb_get_instance_path(vexo_ctx_t* ctx, const char** instance_path_) {
    return vexo::CallService<IUsbUnitTraits>(ctx, __func__, {VEXO_ARG(instance_path_)}, [&](IUsbUnitTraits& usb) {
        const std::string_view text = usb.GetDeviceInstancePath();
        *instance_path_ = text.data();
    });
}

// Both output pointers are listed, so each is named to CallService before the lambda writes
// through it.
VEXO_API int vexo_dev_prop_usb_get_vid_pid(vexo_ctx_t* ctx, unsigned short* vid_, unsigned short* pid_) {
    return vexo::CallService<IUsbUnitTraits>(ctx, __func__, {VEXO_ARG(vid_), VEXO_ARG(pid_)}, [&](IUsbUnitTraits& usb) {
        const uint16_t vid = usb.GetVendorId();
        // Both are read before either is written, so a failure leaves both outputs unchanged.
        const uint16_t pid = usb.GetProductId();
        *vid_ = vid;
        *pid_ = pid;
    });
}

// The C interface has no bool here: the answer is written as exactly 1 or 0.
VEXO_API int vexo_dev_prop_usb_is_high_speed(vexo_ctx_t* ctx, int* is_highspeed_) {
    return vexo::CallService<IUsbUnitTraits>(ctx, __func__, {VEXO_ARG(is_highspeed_)}, [&](IUsbUnitTraits& usb) {
        const bool high_speed = usb.IsHighSpeedDevice();
        *is_highspeed_ = high_speed ? 1 : 0;
    });
}

// Asked of the device separately: neither speed flag is derived from the other, so a caller that
// needs both must make both calls.
VEXO_API int vexo_dev_prop_usb_is_super_speed(vexo_ctx_t* ctx, int* is_superspeed_) {
    return vexo::CallService<IUsbUnitTraits>(ctx, __func__, {VEXO_ARG(is_superspeed_)}, [&](IUsbUnitTraits& usb) {
        const bool super_speed = usb.IsSuperSpeedDevice();
        *is_superspeed_ = super_speed ? 1 : 0;
    });
}

}  // extern "C"

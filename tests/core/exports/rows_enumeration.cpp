// Enumeration handle getters and the device properties of the opened device.
#include "export_rows.hpp"
#include "vexo/enumeration.h"
#include "vexo/unit_traits.h"

namespace exports_test {
namespace {

using vexo_sdkcpp::IUnitTraits;
using vexo_sdkcpp::IUsbUnitTraits;

Row EnumText(const char* function, int (*f)(vexo_enum_t*, const char**), const char* out, const char* op, bool usb) {
    return Row{.function = function,
               .on = On::Enumeration,
               .pointers = {out},
               .remove = usb ? WithoutUsb() : nullptr,
               .arrange = [op = std::string(op)](kit::Script& s) { s.Returns(op, "listed-text"); },
               .call = OnEnumeration([f](vexo_enum_t* e, Args& a) { return f(e, a.Out<const char*>()); }),
               .calls = {NoArgumentCall(op)},
               .verify = [](const Args& a) { EXPECT_EQ(TextAt(a, 0), "listed-text"); }};
}

Row EnumFlag(const char* function, int (*f)(vexo_enum_t*, int*), const char* out, const char* op) {
    return Row{.function = function,
               .on = On::Enumeration,
               .pointers = {out},
               .remove = WithoutUsb(),
               .arrange = [op = std::string(op)](kit::Script& s) { s.Returns(op, true); },
               .call = OnEnumeration([f](vexo_enum_t* e, Args& a) { return f(e, a.Out<int>()); }),
               .calls = {NoArgumentCall(op)},
               .verify = [](const Args& a) { EXPECT_EQ(a.Get<int>(0), 1); }};
}

template <class I>
Row PropText(const char* function, int (*f)(vexo_ctx_t*, const char**), const char* out, const char* op) {
    return Row{.function = function,
               .pointers = {out},
               .remove = Unsupported<I>(),
               .arrange = [op = std::string(op)](kit::Script& s) { s.Returns(op, "property-text"); },
               .call = OnContext([f](vexo_ctx_t* c, Args& a) { return f(c, a.Out<const char*>()); }),
               .calls = {NoArgumentCall(op)},
               .verify = [](const Args& a) { EXPECT_EQ(TextAt(a, 0), "property-text"); }};
}

void ArrangeIds(kit::Script& s) {
    s.Returns("GetVendorId", uint16_t{0x2a4c});
    s.Returns("GetProductId", uint16_t{0x0e01});
}

void VerifyIds(const Args& a) {
    EXPECT_EQ(a.Get<unsigned short>(0), 0x2a4c);
    EXPECT_EQ(a.Get<unsigned short>(1), 0x0e01);
}

}  // namespace

#define FN(f) #f, f

std::vector<Row> EnumerationRows() {
    return {
        EnumText(FN(vexo_enum_get_connection_string), "connection_string_", "GetConnectionString", false),
        EnumText(FN(vexo_enum_get_manufacturer), "manufacturer_", "GetManufacturer", false),
        EnumText(FN(vexo_enum_get_product), "product_", "GetProduct", false),
        EnumText(FN(vexo_enum_get_serial_number), "serial_", "GetSerial", false),
        EnumText(FN(vexo_enum_usb_get_instance_path), "instance_path_", "GetDeviceInstancePath", true),
        Row{.function = "vexo_enum_usb_get_vid_pid",
            .on = On::Enumeration,
            .pointers = {"vid_", "pid_"},
            .remove = WithoutUsb(),
            .arrange = ArrangeIds,
            .call = OnEnumeration([](vexo_enum_t* e, Args& a) {
                return Apply(vexo_enum_usb_get_vid_pid, std::tuple{e, a.Out<unsigned short>(), a.Out<unsigned short>()});
            }),
            .calls = {"GetVendorId()", "GetProductId()"},
            .verify = VerifyIds},
        EnumFlag(FN(vexo_enum_usb_is_high_speed), "is_highspeed_", "IsHighSpeedDevice"),
        EnumFlag(FN(vexo_enum_usb_is_super_speed), "is_superspeed_", "IsSuperSpeedDevice"),

        PropText<IUnitTraits>(FN(vexo_dev_prop_get_connection_string), "connection_string_", "GetConnectionString"),
        PropText<IUnitTraits>(FN(vexo_dev_prop_get_manufacturer), "manufacturer_", "GetManufacturer"),
        PropText<IUnitTraits>(FN(vexo_dev_prop_get_product), "product_", "GetProduct"),
        PropText<IUnitTraits>(FN(vexo_dev_prop_get_serial_number), "serial_", "GetSerial"),
        PropText<IUsbUnitTraits>(FN(vexo_dev_prop_usb_get_instance_path), "instance_path_", "GetDeviceInstancePath"),
        Row{.function = "vexo_dev_prop_usb_get_vid_pid",
            .pointers = {"vid_", "pid_"},
            .remove = Unsupported<IUsbUnitTraits>(),
            .arrange = ArrangeIds,
            .call = OnContext([](vexo_ctx_t* c, Args& a) {
                return Apply(vexo_dev_prop_usb_get_vid_pid, std::tuple{c, a.Out<unsigned short>(), a.Out<unsigned short>()});
            }),
            .calls = {"GetVendorId()", "GetProductId()"},
            .verify = VerifyIds},
        FlagRow<IUsbUnitTraits>(FN(vexo_dev_prop_usb_is_high_speed), "is_highspeed_", "IsHighSpeedDevice"),
        FlagRow<IUsbUnitTraits>(FN(vexo_dev_prop_usb_is_super_speed), "is_superspeed_", "IsSuperSpeedDevice"),
    };
}

}  // namespace exports_test

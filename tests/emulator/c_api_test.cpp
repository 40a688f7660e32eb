// The C interface that Python tests load with ctypes: handles, indices, faults and data, and
// failures reported as -1 with a text.
#include <libusb-1.0/libusb.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "vexo_emu/emulator_c.h"

extern "C" int vexo_emu_test_c_header_compiles(void);

namespace {

class CInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        emu_ = vexo_emu_new();
        ASSERT_NE(emu_, nullptr) << vexo_emu_last_error();
    }
    void TearDown() override {
        if (handle_ != nullptr) libusb_close(handle_);
        if (ctx_ != nullptr) libusb_exit(ctx_);
        vexo_emu_delete(emu_);
    }
    void OpenFirst() {
        ASSERT_EQ(libusb_init(&ctx_), 0);
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx_, &list);
        for (ssize_t i = 0; i < n && handle_ == nullptr; ++i) {
            libusb_device_descriptor d{};
            libusb_get_device_descriptor(list[i], &d);
            if (d.idVendor == VEXO_USB_VENDOR_ID) libusb_open(list[i], &handle_);
        }
        libusb_free_device_list(list, 1);
        ASSERT_NE(handle_, nullptr);
    }

    vexo_emu_t* emu_ = nullptr;
    libusb_context* ctx_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
};

TEST_F(CInterfaceTest, AttachAndDriveADevice) {
    EXPECT_EQ(vexo_emu_test_c_header_compiles(), 0);
    EXPECT_EQ(vexo_emu_attach(emu_, "type=8,serial=PY1,boot=1"), 0);
    EXPECT_EQ(vexo_emu_device_count(emu_), 1);
    EXPECT_EQ(vexo_emu_in_boot_loader(emu_, 0), 1);
    EXPECT_NE(std::string(vexo_emu_root_dir(emu_)), "");
    OpenFirst();

    ASSERT_EQ(vexo_emu_stall_request(emu_, 0, -1, 0xB0, 1, 0), 0);
    unsigned char id[32] = {};
    EXPECT_EQ(libusb_control_transfer(handle_, 0xC0, 0xB0, 0, 0, id, 32, 1000), LIBUSB_ERROR_PIPE);
    ASSERT_EQ(vexo_emu_short_reply(emu_, 0, 0xC0, 0xB0, 4, -1), 0);
    EXPECT_EQ(libusb_control_transfer(handle_, 0xC0, 0xB0, 0, 0, id, 32, 1000), 4);
    EXPECT_EQ(std::memcmp(id, "KOLP", 4), 0);
    EXPECT_EQ(vexo_emu_clear_faults(emu_, 0), 0);
    EXPECT_EQ(libusb_control_transfer(handle_, 0xC0, 0xB0, 0, 0, id, 32, 1000), 32);
    EXPECT_EQ(vexo_emu_control_count(emu_, 0, 0xB0), 3);

    ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
    const unsigned char chunk[3] = {7, 8, 9};
    ASSERT_EQ(vexo_emu_push_in(emu_, 0, 0x81, chunk, 3), 0);
    unsigned char in[64] = {};
    int transferred = 0;
    EXPECT_EQ(libusb_bulk_transfer(handle_, 0x81, in, 64, &transferred, 1000), 0);
    EXPECT_EQ(transferred, 3);
    EXPECT_EQ(in[2], 9);

    unsigned char out[100];
    std::memset(out, 0x42, sizeof out);
    EXPECT_EQ(libusb_bulk_transfer(handle_, 0x01, out, 100, &transferred, 1000), 0);
    unsigned char received[10] = {};
    EXPECT_EQ(vexo_emu_take_out(emu_, 0, 0x01, received, sizeof received), 100);
    EXPECT_EQ(received[9], 0x42);

    ASSERT_EQ(vexo_emu_stream_in(emu_, 0, 0x81, 1), 0);
    EXPECT_EQ(libusb_bulk_transfer(handle_, 0x81, in, 64, &transferred, 1000), 0);
    EXPECT_EQ(transferred, 64);
    EXPECT_EQ(in[63], 63);
    libusb_release_interface(handle_, 0);

    EXPECT_EQ(vexo_emu_unplug(emu_, 0), 0);
    EXPECT_EQ(libusb_control_transfer(handle_, 0xC0, 0xB0, 0, 0, id, 32, 1000), LIBUSB_ERROR_NO_DEVICE);
}

TEST_F(CInterfaceTest, FailuresReturnMinusOneWithAText) {
    EXPECT_EQ(vexo_emu_attach(emu_, "type=12"), -1);
    EXPECT_NE(std::string(vexo_emu_last_error()).find("Unknown device type 12"), std::string::npos);
    EXPECT_EQ(vexo_emu_attach(emu_, nullptr), -1);
    EXPECT_EQ(vexo_emu_unplug(emu_, 3), -1);
    EXPECT_EQ(vexo_emu_unplug(nullptr, 0), -1);
    EXPECT_EQ(vexo_emu_in_boot_loader(emu_, -1), -1);
    EXPECT_EQ(vexo_emu_device_count(emu_), 0);
    // Only one emulator at a time.
    EXPECT_EQ(vexo_emu_new(), nullptr);
    EXPECT_NE(std::string(vexo_emu_last_error()), "");
}

}  // namespace

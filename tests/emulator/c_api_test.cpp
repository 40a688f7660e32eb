// The C interface that Python tests load with ctypes: handles, indices, faults and data, and
// failures reported as -1 with a text.
#include <libusb-1.0/libusb.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vexo_emu/emulator_c.h"

// Drives the emulator through its C functions while real libusb calls play the host, and checks
// that both sides agree. Each test attaches devices from a configuration string and addresses them
// by the index that attach returned. It then alternates between changing or inspecting a device
// through the C interface and talking to it over a libusb handle. Calls report failure as -1, or
// as a null pointer when creating an emulator, and leave a text for the last error. The C function
// declared here lives in a C source, so linking it also proves that the header compiles as C.
extern "C" int vexo_emu_test_c_header_compiles(void);

namespace {

class CInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        emu_ = vexo_emu_new();
        ASSERT_NE(emu_, nullptr) << vexo_emu_last_error();
    }
    // Closes the handle, then the context, then the emulator beneath them. The null checks cover
    // tests that never opened a device or stopped halfway; a test that closes something itself
    // must also reset the member, or it would be closed twice here.
    void TearDown() override {
        if (handle_ != nullptr) libusb_close(handle_);
        if (ctx_ != nullptr) libusb_exit(ctx_);
        vexo_emu_delete(emu_);
    }
    // Opens the first detector libusb lists (with bcd_device != 0: the first with that revision).
    void OpenFirst(std::uint16_t bcd_device = 0) {
        // Creates a new context on each call, so a second call in one test needs the previous
        // handle and context closed and handle_ back at null. With handle_ still set, the loop
        // below would not look at a single device.
        ASSERT_EQ(libusb_init(&ctx_), 0);
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx_, &list);
        for (ssize_t i = 0; i < n && handle_ == nullptr; ++i) {
            libusb_device_descriptor d{};
            libusb_get_device_descriptor(list[i], &d);
            if (d.idVendor == VEXO_USB_VENDOR_ID && (bcd_device == 0 || d.bcdDevice == bcd_device))
                libusb_open(list[i], &handle_);
        }
        // Drops the list's references to the devices; the opened handle holds its own, so the
        // chosen device stays valid.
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

    // Armed for one transfer: the first identification request stalls, and the next one already
    // gets through to the short reply.
    ASSERT_EQ(vexo_emu_stall_request(emu_, 0, -1, 0xB0, 1, 0), 0);
    unsigned char id[32] = {};
    EXPECT_EQ(libusb_control_transfer(handle_, 0xC0, 0xB0, 0, 0, id, 32, 1000), LIBUSB_ERROR_PIPE);
    ASSERT_EQ(vexo_emu_short_reply(emu_, 0, 0xC0, 0xB0, 4, -1), 0);
    EXPECT_EQ(libusb_control_transfer(handle_, 0xC0, 0xB0, 0, 0, id, 32, 1000), 4);
    EXPECT_EQ(std::memcmp(id, "KOLP", 4), 0);
    EXPECT_EQ(vexo_emu_clear_faults(emu_, 0), 0);
    EXPECT_EQ(libusb_control_transfer(handle_, 0xC0, 0xB0, 0, 0, id, 32, 1000), 32);
    // The stalled and the shortened request count as well as the complete one.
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
    // The return value is the full length of the transfer, 100, although only the 10 bytes that
    // fit are copied.
    EXPECT_EQ(vexo_emu_take_out(emu_, 0, 0x01, received, sizeof received), 100);
    EXPECT_EQ(received[9], 0x42);

    // A stream fills whole packets (1024 bytes); a shorter request would overflow.
    ASSERT_EQ(vexo_emu_stream_in(emu_, 0, 0x81, 1), 0);
    unsigned char packet[1024];
    EXPECT_EQ(libusb_bulk_transfer(handle_, 0x81, packet, sizeof packet, &transferred, 1000), 0);
    EXPECT_EQ(transferred, 1024);
    EXPECT_EQ(packet[63], 63);
    // Consistent with a pattern of the low offset byte: 1023 modulo 256 is 255.
    EXPECT_EQ(packet[1023], 255);
    libusb_release_interface(handle_, 0);

    EXPECT_EQ(vexo_emu_unplug(emu_, 0), 0);
    EXPECT_EQ(libusb_control_transfer(handle_, 0xC0, 0xB0, 0, 0, id, 32, 1000), LIBUSB_ERROR_NO_DEVICE);
}

TEST_F(CInterfaceTest, ItemsPacketsMonitorsAndPeripherals) {
    ASSERT_EQ(vexo_emu_attach(emu_, "type=5,serial=PY2"), 0);
    ASSERT_EQ(vexo_emu_attach(emu_, "type=7,serial=PY3,chips=4"), 1);
    // The first-family board publishes its firmware's lists; this test defines its own.
    EXPECT_EQ(vexo_emu_clear_items(emu_, 0), 0);
    EXPECT_EQ(vexo_emu_add_command(emu_, 0, "FPGA_CONF", nullptr, 0), 0);
    // The returned number is the position in the list and serves as the request index below, where
    // reading command 1 yields the two bytes given here.
    EXPECT_EQ(vexo_emu_add_command(emu_, 0, "INFO", "ab", 2), 1);
    EXPECT_EQ(vexo_emu_add_state(emu_, 0, "PELT1", 1, 0, 5), 0);
    EXPECT_EQ(vexo_emu_add_adc(emu_, 0, "T", 1.5f, 0.0f, 2.0f), 0);
    EXPECT_EQ(vexo_emu_add_version(emu_, 0, "FW", "1.0"), 0);
    OpenFirst(0x0302);  // the first-family device

    unsigned char data[8] = {};
    EXPECT_EQ(libusb_control_transfer(handle_, 0x40, 0x01, 2, 0, nullptr, 0, 1000), 0);
    EXPECT_EQ(libusb_control_transfer(handle_, 0xC0, 0x01, 2, 1, data, 8, 1000), 2);
    EXPECT_EQ(vexo_emu_command_count(emu_, 0, "FPGA_CONF"), 1);
    const std::int32_t four = 4;
    // Writes state 0 as a 32-bit integer. The value 4 lies within the 0 to 5 given when the state
    // was added.
    EXPECT_EQ(libusb_control_transfer(handle_, 0x40, 0x03, 3, 0, (unsigned char*)&four, 4, 1000), 4);
    std::int32_t state = 0;
    EXPECT_EQ(vexo_emu_get_state(emu_, 0, "PELT1", &state), 0);
    EXPECT_EQ(state, 4);
    EXPECT_EQ(vexo_emu_get_state(emu_, 0, "NONE", &state), -1);
    // The back doors replace what the device lists, not add to it.
    EXPECT_EQ(vexo_emu_set_state(emu_, 0, "PELT1", -3), 0);
    EXPECT_EQ(vexo_emu_get_state(emu_, 0, "PELT1", &state), 0);
    // Below the lower limit of 0 given to add_state, yet stored unchanged: this way in does not
    // clamp.
    EXPECT_EQ(state, -3);
    EXPECT_EQ(vexo_emu_set_state(emu_, 0, "NONE", 1), -1);
    // These two bytes can never occur in valid UTF-8, so the text must pass through as raw bytes
    // without conversion.
    EXPECT_EQ(vexo_emu_set_version(emu_, 0, "FW", "\xff\xfe"), 0);
    EXPECT_EQ(libusb_control_transfer(handle_, 0xC0, 0x02, 2, 0, data, 8, 1000), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 2), "\xff\xfe");
    EXPECT_EQ(vexo_emu_set_version(emu_, 0, "NONE", "1"), -1);

    // The affected read still returns its 4 bytes. The failure appears only in the status probe
    // that follows, an OUT of request 0, which stalls because the status word is not zero.
    ASSERT_EQ(vexo_emu_ack_with_status(emu_, 0, -1, 0x05, 0x01000008, 1), 0);
    EXPECT_EQ(libusb_control_transfer(handle_, 0xC0, 0x05, 2, 0, data, 4, 1000), 4);
    EXPECT_EQ(libusb_control_transfer(handle_, 0x40, 0x00, 0, 0, nullptr, 0, 1000), LIBUSB_ERROR_PIPE);
    // Makes the next read of the status word itself stall, so the host cannot learn the reason for
    // a failure.
    ASSERT_EQ(vexo_emu_unreadable_status_word(emu_, 0, 1), 0);
    EXPECT_EQ(libusb_control_transfer(handle_, 0xC0, 0x00, 0, 0, data, 4, 1000), LIBUSB_ERROR_PIPE);

    ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
    ASSERT_EQ(vexo_emu_open_shutter(emu_, 0, 5), 0);
    unsigned char in[1024];
    int transferred = 0;
    EXPECT_EQ(libusb_bulk_transfer(handle_, 0x81, in, 1024, &transferred, 1000), 0);
    EXPECT_EQ(transferred, 30);
    // Returns 1 once the stream has drained, which the bulk read above has brought about.
    EXPECT_EQ(vexo_emu_wait_stream_idle(emu_, 0, 1000), 1);
    libusb_release_interface(handle_, 0);

    EXPECT_EQ(vexo_emu_axi_set(emu_, 0, 0x10, 7), 0);
    std::uint32_t value = 0;
    EXPECT_EQ(vexo_emu_axi_get(emu_, 0, 0x10, &value), 0);
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(vexo_emu_eeprom_write(emu_, 0, 3, 0x10, "xy", 2), 0);
    char back[2] = {};
    EXPECT_EQ(vexo_emu_eeprom_read(emu_, 0, 3, 0x10, back, 2), 0);
    EXPECT_EQ(std::string(back, 2), "xy");
    EXPECT_EQ(vexo_emu_eeprom_read(emu_, 0, 1, 0, back, 2), -1);  // no EEPROM with select 1

    // Family checks: no packet source on the second family, no KOLP requests on the first.
    EXPECT_EQ(vexo_emu_open_shutter(emu_, 1, 1), -1);
    // The trigger input takes nothing until an acquisition arms it (the device tests arm it).
    EXPECT_EQ(vexo_emu_trigger_pulse(emu_, 0), 0);
    EXPECT_EQ(vexo_emu_trigger_start_stop(emu_, 0, 10), 0);
    EXPECT_EQ(vexo_emu_trigger_pulse(emu_, 1), -1);
    EXPECT_EQ(vexo_emu_kolp_frames_sent(emu_, 0), -1);
    EXPECT_EQ(vexo_emu_kolp_set_bias_range(emu_, 1, -5.0f, 5.0f), 0);
    // Zero is a valid count here, while the first-family device above answers the same call with
    // -1 because it has no such counter.
    EXPECT_EQ(vexo_emu_kolp_frames_sent(emu_, 1), 0);
    EXPECT_EQ(vexo_emu_push_monitor_record(emu_, 1, 3, 0x09, 1.0f, 9), 0);
}

// The older first-family board's SPI chips as the bus reaches them: the bias memory's block,
// the ADC's reading and the codes the bias DAC kept.
TEST_F(CInterfaceTest, FirstFamilySpiChips) {
    ASSERT_EQ(vexo_emu_attach(emu_, "type=1,serial=SPI1"), 0);
    ASSERT_EQ(vexo_emu_attach(emu_, "type=5,serial=SPI5"), 1);
    OpenFirst(0x0202);
    // One SPI exchange takes two requests: the OUT shifts tx to the chip chosen by select, and the
    // IN fetches the bytes that came back meanwhile. As SPI moves both directions at once, the
    // reply is exactly as long as tx.
    auto clock = [&](std::uint16_t select, std::vector<unsigned char> tx) {
        EXPECT_EQ(libusb_control_transfer(handle_, 0x40, 0xD5, select, 0, tx.data(), static_cast<std::uint16_t>(tx.size()),
                                          1000),
                  static_cast<int>(tx.size()));
        std::vector<unsigned char> rx(tx.size());
        EXPECT_EQ(libusb_control_transfer(handle_, 0xC0, 0xD5, select, 0, rx.data(), static_cast<std::uint16_t>(rx.size()),
                                          1000),
                  static_cast<int>(rx.size()));
        return rx;
    };
    EXPECT_EQ(vexo_emu_bias_memory_write(emu_, 0, 0x100, "IBMD", 4), 0);
    // Read command 0x03, then the address 0x000100 in three bytes, then four filler bytes that
    // only supply the clock. The first four reply bytes coincide with the command and address, so
    // the data begin at offset 4.
    const auto block = clock(2, {0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0});
    EXPECT_EQ(std::string(block.begin() + 4, block.end()), "IBMD");
    EXPECT_EQ(vexo_emu_spi_adc_set(emu_, 0, 5, 0xABC), 0);
    clock(1, {0x18 | 2, 0x40 | 1});
    const auto reading = clock(1, {0x10 | 2, 0x40 | 1});
    // The 12-bit reading 0xABC arrives high byte first. The reply to the exchange before it is
    // ignored.
    EXPECT_EQ(reading, (std::vector<unsigned char>{0x0A, 0xBC}));
    clock(0, {77});
    std::uint8_t codes[4] = {};
    // Returns how many codes were kept, one after a single exchange, and not the size of the
    // buffer.
    EXPECT_EQ(vexo_emu_bias_dac_codes(emu_, 0, codes, 4), 1);
    EXPECT_EQ(codes[0], 77);
    // The newer boards have the ADC but neither the DAC nor the bias memory.
    EXPECT_EQ(vexo_emu_spi_adc_set(emu_, 1, 0, 1), 0);
    EXPECT_EQ(vexo_emu_bias_dac_codes(emu_, 1, codes, 4), -1);
    EXPECT_EQ(vexo_emu_bias_memory_write(emu_, 1, 0, "x", 1), -1);
    // Channels 0 and 5 were accepted above; 8 is rejected even though this board has the ADC.
    EXPECT_EQ(vexo_emu_spi_adc_set(emu_, 0, 8, 1), -1);
}

// What the chips hold, read the way each keeps it: the Timepix3's states and last
// operation-mode command, the Timepix's fields in the register image the host wrote.
TEST_F(CInterfaceTest, ChipStateAsTheChipsKeepIt) {
    ASSERT_EQ(vexo_emu_attach(emu_, "type=5,serial=PY4"), 0);
    ASSERT_EQ(vexo_emu_attach(emu_, "type=3,serial=PY5,chips=2"), 1);
    EXPECT_EQ(vexo_emu_clear_items(emu_, 0), 0);
    EXPECT_EQ(vexo_emu_add_command(emu_, 0, "OP_ITOT_SEQ", nullptr, 0), 0);
    EXPECT_EQ(vexo_emu_add_command(emu_, 0, "TPX_SHUT_STOP", nullptr, 0), 1);
    EXPECT_EQ(vexo_emu_add_state(emu_, 0, "TPX_CHIP_POLARITY", 1, 0, 1), 0);
    EXPECT_EQ(vexo_emu_add_state(emu_, 0, "DAC_PreampOn_0", 77, 0, 255), 1);
    EXPECT_EQ(vexo_emu_add_state(emu_, 0, "SenseDACsel_0", 30, 0, 31), 2);

    // Starts at a value that no check expects, so a call that succeeds without writing it is
    // noticed.
    std::int32_t value = -2;
    EXPECT_EQ(vexo_emu_chip_polarity(emu_, 0, &value), 0);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(vexo_emu_chip_dac(emu_, 0, 0, "PreampOn", &value), 0);
    EXPECT_EQ(value, 77);
    EXPECT_EQ(vexo_emu_chip_sense_dac(emu_, 0, 0, &value), 0);
    EXPECT_EQ(value, 30);
    char mode[16] = "x";
    // Before any operation-mode command the call succeeds with length 0 and overwrites the "x"
    // with an empty string.
    EXPECT_EQ(vexo_emu_chip_operation_mode(emu_, 0, mode, sizeof mode), 0);
    EXPECT_STREQ(mode, "");
    OpenFirst(0x0302);
    EXPECT_EQ(libusb_control_transfer(handle_, 0x40, 0x01, 2, 0, nullptr, 0, 1000), 0);
    EXPECT_EQ(libusb_control_transfer(handle_, 0x40, 0x01, 2, 1, nullptr, 0, 1000), 0);
    // The last operation-mode command counts, not the last command; a short buffer is cut.
    EXPECT_EQ(vexo_emu_chip_operation_mode(emu_, 0, mode, sizeof mode), 11);
    EXPECT_STREQ(mode, "OP_ITOT_SEQ");
    // The result stays at the full length of 11, so a caller can detect the cut: a buffer of 4
    // holds three characters and the terminator.
    EXPECT_EQ(vexo_emu_chip_operation_mode(emu_, 0, mode, 4), 11);
    EXPECT_STREQ(mode, "OP_");
    libusb_close(handle_);
    // Must be null again, because OpenFirst searches only while it is, and TearDown would close
    // the handle a second time.
    handle_ = nullptr;

    // The register image the host composes before reading a chip, as written to chip 1.
    const unsigned char image[32] = {0x00, 0x04, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0a, 0xa0, 0x00,
                                     0x00, 0x00, 0x00, 0x50, 0x9d, 0x82, 0x02, 0x2c, 0xe0, 0x00, 0x00,
                                     0x00, 0x07, 0xf7, 0x03, 0xc0, 0x00, 0x0f, 0xf6, 0x40, 0x10};
    libusb_exit(ctx_);
    ctx_ = nullptr;
    OpenFirst(0x0201);
    std::vector<unsigned char> out(image, image + 32);
    // The chip number goes in the high byte of the index, so 1 << 8 addresses chip 1 and leaves
    // chip 0 unwritten.
    EXPECT_EQ(libusb_control_transfer(handle_, 0x40, 0x16, 0, 1 << 8, out.data(), 32, 1000), 32);
    // The values the image above must decode to. THL packs two numbers into one, 8 above the low
    // ten bits and 718 within them, which makes 8910.
    const std::vector<std::pair<const char*, int>> defaults = {
        {"RefLVDS", 128}, {"BiasLVDS", 128}, {"THS", 85},  {"GND", 80},          {"FBK", 157},
        {"Vcas", 130},    {"THL", 8 * 1024 + 718},         {"Hist", 0},         {"BuffAnalogB", 127},
        {"BuffAnalogA", 127}, {"Preamp", 255}, {"Disc", 100}, {"IKrum", 1}};
    for (const auto& [dac, expected] : defaults) {
        EXPECT_EQ(vexo_emu_chip_dac(emu_, 1, 1, dac, &value), 0) << dac;
        EXPECT_EQ(value, expected) << dac;
        // Chip 0 holds its e-fuses and nothing else.
        EXPECT_EQ(vexo_emu_chip_dac(emu_, 1, 0, dac, &value), 0) << dac;
        EXPECT_EQ(value, 0) << dac;
    }
    EXPECT_EQ(vexo_emu_chip_sense_dac(emu_, 1, 1, &value), 0);
    // The call itself succeeds; -1 in the value means that the sense output is switched off in
    // this image.
    EXPECT_EQ(value, -1);
    // Sense output on (byte 26 bit 3), code 11 (0b10 in byte 26 bits 2-1, 0b11 in byte 27 bits 7-6).
    out[26] |= 0x08 | 0x04;
    // Setting bits is enough because they are all clear in the image: byte 26 goes from 0xC0 to
    // 0xCC and byte 27 from 0x00 to 0xC0. The code is then 0b10 followed by 0b11, which is 11.
    out[27] |= 0xC0;
    EXPECT_EQ(libusb_control_transfer(handle_, 0x40, 0x16, 0, 1 << 8, out.data(), 32, 1000), 32);
    EXPECT_EQ(vexo_emu_chip_sense_dac(emu_, 1, 1, &value), 0);
    EXPECT_EQ(value, 11);
    // Turning on the sense output must leave the other fields of the image as they were.
    EXPECT_EQ(vexo_emu_chip_dac(emu_, 1, 1, "BuffAnalogA", &value), 0);
    EXPECT_EQ(value, 127);

    // What a chip does not have, or a chip that is not there.
    EXPECT_EQ(vexo_emu_chip_polarity(emu_, 1, &value), -1);
    EXPECT_NE(std::string(vexo_emu_last_error()), "");
    EXPECT_EQ(vexo_emu_chip_operation_mode(emu_, 1, mode, sizeof mode), -1);
    // DAC names belong to the chip type: PreampOn is known only to device 0 and THL only to device
    // 1. The chip number is checked too, so 2 fails on a device with chips 0 and 1.
    EXPECT_EQ(vexo_emu_chip_dac(emu_, 1, 1, "PreampOn", &value), -1);
    EXPECT_EQ(vexo_emu_chip_dac(emu_, 1, 2, "THL", &value), -1);
    EXPECT_EQ(vexo_emu_chip_dac(emu_, 0, 1, "PreampOn", &value), -1);
    EXPECT_EQ(vexo_emu_chip_dac(emu_, 0, 0, "THL", &value), -1);
    EXPECT_EQ(vexo_emu_chip_dac(emu_, 0, 0, nullptr, &value), -1);
}

TEST_F(CInterfaceTest, FailuresReturnMinusOneWithAText) {
    EXPECT_EQ(vexo_emu_attach(emu_, "type=12"), -1);
    EXPECT_NE(std::string(vexo_emu_last_error()).find("Unknown device type 12"), std::string::npos);
    EXPECT_EQ(vexo_emu_attach(emu_, nullptr), -1);
    // No device was attached successfully, so an index of 3 has nothing to refer to; a null
    // emulator is reported the same way.
    EXPECT_EQ(vexo_emu_unplug(emu_, 3), -1);
    EXPECT_EQ(vexo_emu_unplug(nullptr, 0), -1);
    EXPECT_EQ(vexo_emu_in_boot_loader(emu_, -1), -1);
    // The failed attach calls must not leave a half-made device behind.
    EXPECT_EQ(vexo_emu_device_count(emu_), 0);
    // Only one emulator at a time.
    EXPECT_EQ(vexo_emu_new(), nullptr);
    EXPECT_NE(std::string(vexo_emu_last_error()), "");
}

}  // namespace

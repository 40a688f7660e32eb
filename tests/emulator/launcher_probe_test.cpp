// Runs inside a command launched by vexo-emulate (see CMakeLists.txt): the detectors are served
// by the launcher process, so every transfer buffer travels through umockdev's socket. The
// launcher attaches LAUNCH1 (type 5, streaming on 0x81) and LAUNCH2 (type 8, boot loader).
#include <libusb-1.0/libusb.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot_image_sections.hpp"

namespace {

// Bounds each transfer the tests issue themselves, so an unanswered one fails after two seconds
// instead of hanging the run.
constexpr unsigned kTimeoutMs = 2000;

// unique_ptr calls this only for a non-null pointer, so an empty Handle never reaches
// libusb_close.
struct Closer {
    void operator()(libusb_device_handle* h) const { libusb_close(h); }
};
using Handle = std::unique_ptr<libusb_device_handle, Closer>;

// Gives each test its own libusb context. Handles are locals of the test body, so they are closed
// before TearDown calls libusb_exit, an order libusb requires.
class LaunchedTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(libusb_init(&ctx_), 0); }
    void TearDown() override { libusb_exit(ctx_); }

    // Reads the serials by opening each matching device for a moment. A device that cannot be
    // opened, or whose serial string is empty or unreadable, is left out without failing the test;
    // the caller sees it as a missing entry.
    std::vector<std::string> Serials() {
        std::vector<std::string> serials;
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx_, &list);
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor d{};
            libusb_get_device_descriptor(list[i], &d);
            if (d.idVendor != VEXO_USB_VENDOR_ID || d.idProduct != VEXO_USB_PRODUCT_ID) continue;
            libusb_device_handle* h = nullptr;
            if (libusb_open(list[i], &h) != 0) continue;
            unsigned char text[64] = {};
            if (libusb_get_string_descriptor_ascii(h, d.iSerialNumber, text, sizeof text) > 0)
                serials.emplace_back(reinterpret_cast<char*>(text));
            libusb_close(h);
        }
        libusb_free_device_list(list, 1);
        return serials;
    }

    // Walks the device list and stops at the first serial that matches. It returns an empty Handle
    // when none does, so callers must check the result before using it.
    Handle Open(const std::string& serial) {
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx_, &list);
        Handle found;
        for (ssize_t i = 0; i < n && !found; ++i) {
            libusb_device_descriptor d{};
            libusb_get_device_descriptor(list[i], &d);
            libusb_device_handle* h = nullptr;
            if (d.idVendor != VEXO_USB_VENDOR_ID || libusb_open(list[i], &h) != 0) continue;
            // Owned at once, so a device with another serial is closed at the end of this round.
            Handle handle(h);
            unsigned char text[64] = {};
            if (libusb_get_string_descriptor_ascii(h, d.iSerialNumber, text, sizeof text) > 0 &&
                serial == reinterpret_cast<char*>(text))
                found = std::move(handle);
        }
        // Dropping the list's references is fine with a handle still open, because an open handle
        // holds its own reference to the device.
        libusb_free_device_list(list, 1);
        return found;
    }

    std::string FirmwareId(libusb_device_handle* h) {
        // One byte more than the 32 requested, so the text stays terminated even if the reply
        // fills all 32.
        unsigned char id[33] = {};
        EXPECT_EQ(libusb_control_transfer(h, 0xC0, 0xB0, 0, 0, id, 32, kTimeoutMs), 32);
        return reinterpret_cast<char*>(id);
    }

    libusb_context* ctx_ = nullptr;
};

TEST_F(LaunchedTest, BothDetectorsAreListed) {
    auto serials = Serials();
    // The order in which libusb lists devices is not fixed, so the serials are sorted before
    // comparing.
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(serials, (std::vector<std::string>{"LAUNCH1", "LAUNCH2"}));
}

TEST_F(LaunchedTest, ControlRepliesAndTheStatusWordCrossTheProcessBoundary) {
    Handle h = Open("LAUNCH1");
    ASSERT_TRUE(h);
    EXPECT_EQ(FirmwareId(h.get()), "BNDK");
    // The device refuses request 0x42 by stalling, which libusb reports as LIBUSB_ERROR_PIPE. The
    // status word read next, with request 0x00, must then hold 0x40 in its first byte.
    EXPECT_EQ(libusb_control_transfer(h.get(), 0x40, 0x42, 0, 0, nullptr, 0, kTimeoutMs), LIBUSB_ERROR_PIPE);
    unsigned char word[4] = {};
    ASSERT_EQ(libusb_control_transfer(h.get(), 0xC0, 0x00, 0, 0, word, 4, kTimeoutMs), 4);
    EXPECT_EQ(word[0], 0x40);
    EXPECT_EQ(libusb_control_transfer(h.get(), 0x40, 0x00, 0, 0, nullptr, 0, kTimeoutMs), 0);
}

TEST_F(LaunchedTest, StreamedBulkDataArrivesInOrder) {
    Handle h = Open("LAUNCH1");
    ASSERT_TRUE(h);
    ASSERT_EQ(libusb_claim_interface(h.get(), 0), 0);
    std::vector<unsigned char> buffer(61440);
    // -1 lies outside the byte range and marks that there is no earlier transfer to continue from.
    int expected_first = -1;
    for (int i = 0; i < 3; ++i) {
        int transferred = 0;
        ASSERT_EQ(libusb_bulk_transfer(h.get(), 0x81, buffer.data(), static_cast<int>(buffer.size()), &transferred,
                                       kTimeoutMs),
                  0);
        ASSERT_EQ(transferred, 61440);
        if (expected_first >= 0) {
            EXPECT_EQ(buffer[0], expected_first);
        }
        // The cast makes 255 be followed by 0; without it the comparison would be with 256 and
        // fail at each wrap.
        for (std::size_t k = 1; k < buffer.size(); ++k) ASSERT_EQ(buffer[k], static_cast<unsigned char>(buffer[k - 1] + 1));
        // The counter must run on across transfers. As 61440 is 240 * 256, a transfer starting
        // with 0 ends with 255, and the next is expected to start with 0 again.
        expected_first = static_cast<unsigned char>(buffer.back() + 1);
    }
    libusb_release_interface(h.get(), 0);
}

TEST_F(LaunchedTest, BootDownloadFromTheImageFile) {
    Handle h = Open("LAUNCH2");
    ASSERT_TRUE(h);
    EXPECT_EQ(FirmwareId(h.get()), "KOLP BL");
    std::ifstream file(std::string(VEXO_FIRMWARE_IMAGE_DIR) + "/cyfxkolp_v2_1_1.img", std::ios::binary);
    ASSERT_TRUE(file);
    // The stream-buffer iterators copy raw bytes without skipping whitespace, and the extra
    // parentheses keep this from being parsed as a function declaration.
    const std::vector<unsigned char> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::uint32_t entry = 0;
    for (const vexo_emu::test::Section& section : vexo_emu::test::Sections(image, &entry)) {
        for (std::uint32_t offset = 0; offset < section.data.size(); offset += 512) {
            // The last chunk of a section may be shorter: 1300 bytes go out as 512, 512 and 276.
            const auto length = static_cast<std::uint16_t>(std::min<std::size_t>(512, section.data.size() - offset));
            std::vector<unsigned char> chunk(section.data.begin() + offset, section.data.begin() + offset + length);
            // The 32-bit target address travels in two 16-bit setup fields, low half in wValue and
            // high half in wIndex: 0x40013000 is sent as 0x3000 and 0x4001.
            const std::uint32_t a = section.address + offset;
            ASSERT_EQ(libusb_control_transfer(h.get(), 0x40, 0xA0, a & 0xFFFF, a >> 16, chunk.data(), length, kTimeoutMs),
                      length);
            // Reading each chunk back with the same request in the IN direction ties a mismatch to
            // its address before the next chunk is written.
            std::vector<unsigned char> back(length);
            ASSERT_EQ(libusb_control_transfer(h.get(), 0xC0, 0xA0, a & 0xFFFF, a >> 16, back.data(), length, kTimeoutMs),
                      length);
            ASSERT_EQ(back, chunk);
        }
    }
    // A request without data at the entry address ends the download. The handle stays usable
    // afterwards, and the reported id changes from "KOLP BL" to "KOLP".
    EXPECT_EQ(libusb_control_transfer(h.get(), 0xC0, 0xA0, entry & 0xFFFF, entry >> 16, nullptr, 0, kTimeoutMs), 0);
    EXPECT_EQ(FirmwareId(h.get()), "KOLP");

    ASSERT_EQ(libusb_claim_interface(h.get(), 0), 0);
    // The bulk OUT endpoint is tried only now, once the downloaded firmware has identified itself.
    std::vector<unsigned char> out(4096, 0x3C);
    int transferred = 0;
    EXPECT_EQ(libusb_bulk_transfer(h.get(), 0x01, out.data(), 4096, &transferred, kTimeoutMs), 0);
    EXPECT_EQ(transferred, 4096);
    libusb_release_interface(h.get(), 0);
}

}  // namespace

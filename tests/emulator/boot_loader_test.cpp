// The FX3 boot loader at the request level: presence check, RAM writes and read-backs in
// control-packet chunks, the jump into the placeholder application, and the injected faults.
#include <libusb-1.0/libusb.h>

#include <cstring>

#include "boot_image_sections.hpp"
#include "libusb_fixture.hpp"
#include "vexo_firmware/images.hpp"

namespace vexo_emu::test {
namespace {

// Downloads embedded images into an emulated boot loader and checks what the jump to the entry
// point leads to. A test starts one device in boot mode, writes each section in chunks with a
// read-back after each, and then sends a zero-length request at the entry address. The outcome is
// read from two sides: through libusb, mainly by the firmware name, and directly from the device
// object, which gives its state, boot error and control log.
constexpr unsigned kTimeoutMs = 1000;

class BootLoaderTest : public LibusbTest {
protected:
    void Start(int type, bool reenumerate = false) {
        DeviceProfile profile;
        profile.device_type = type;
        profile.serial = "BOOT";
        profile.boot_loader = true;
        profile.reenumerate_after_download = reenumerate;
        device_ = &emulator_.Attach(profile);
        StartLibusb();
        handle_ = Open("BOOT");
        ASSERT_TRUE(handle_);
        // Drops whatever was logged while the device was being opened, so that a test counting log
        // entries sees its own requests only.
        device_->ClearControlLog();
    }
    void TearDown() override {
        handle_.reset();
        LibusbTest::TearDown();
    }

    int Request(std::uint8_t type, std::uint32_t address, std::uint8_t* data, std::uint16_t length) {
        return libusb_control_transfer(handle_.get(), type, 0xA0, static_cast<std::uint16_t>(address & 0xFFFF),
                                       static_cast<std::uint16_t>(address >> 16), data, length, kTimeoutMs);
    }
    std::string FirmwareId() {
        // One byte longer than the 32 requested and zeroed, so the text is terminated even if the
        // reply fills all 32.
        std::uint8_t id[33] = {};
        EXPECT_EQ(libusb_control_transfer(handle_.get(), 0xC0, 0xB0, 0, 0, id, 32, kTimeoutMs), 32);
        return reinterpret_cast<char*>(id);
    }
    // Writes every section in 512-byte chunks, each verified by a read-back; returns the number
    // of read-backs that differed.
    int Download(std::span<const std::uint8_t> image, std::uint32_t* entry) {
        int mismatches = 0;
        for (const Section& section : Sections(image, entry)) {
            for (std::size_t offset = 0; offset < section.data.size(); offset += 512) {
                const auto length = static_cast<std::uint16_t>(std::min<std::size_t>(512, section.data.size() - offset));
                const std::uint32_t address = section.address + static_cast<std::uint32_t>(offset);
                std::vector<std::uint8_t> chunk(section.data.begin() + offset, section.data.begin() + offset + length);
                EXPECT_EQ(Request(0x40, address, chunk.data(), length), length);
                std::vector<std::uint8_t> back(length);
                EXPECT_EQ(Request(0xC0, address, back.data(), length), length);
                // Counted instead of failed on the spot, because the fault injection test expects
                // exactly one difference.
                if (back != chunk) ++mismatches;
            }
        }
        return mismatches;
    }

    Device* device_ = nullptr;
    Handle handle_;
};

TEST_F(BootLoaderTest, DownloadedImageStartsTheApplicationOnTheSameHandle) {
    Start(5);
    EXPECT_EQ(FirmwareId(), "BNDK BL");
    std::uint8_t presence = 0xFF;
    // A one-byte read at address 0 tells whether the boot loader is present: it answers here, and
    // the same request stalls once the application runs.
    EXPECT_EQ(Request(0xC0, 0, &presence, 1), 1);

    std::uint32_t entry = 0;
    EXPECT_EQ(Download(vexo_firmware::EmbeddedImage(5), &entry), 0);
    EXPECT_EQ(device_->State(), ControllerState::kBootLoader);
    EXPECT_EQ(Request(0xC0, entry, nullptr, 0), 0);  // the jump
    ASSERT_TRUE(device_->WaitForState(ControllerState::kApplication, std::chrono::seconds(2)));
    EXPECT_EQ(device_->LastBootError(), "");

    EXPECT_EQ(FirmwareId(), "BNDK");
    EXPECT_EQ(Request(0xC0, 0, &presence, 1), LIBUSB_ERROR_PIPE);

    std::size_t writes = 0, reads = 0;
    for (const ControlRecord& r : device_->ControlLog()) {
        // Leaves out the firmware name requests and the jump, which has length 0.
        if (r.setup.request != 0xA0 || r.setup.length == 0) continue;
        EXPECT_LE(r.setup.length, 512);
        (r.setup.IsIn() ? reads : writes) += 1;
    }
    EXPECT_GT(writes, 20u);
    // Every chunk has one write and one read-back. The second presence check stalled but is in the
    // log all the same, hence 2 and not 1.
    EXPECT_EQ(reads, writes + 2);  // plus the two presence checks
}

// The download and even the jump request succeed for a type 3 image on a type 5 device. The
// rejection shows only in the unchanged state, the boot error text and the firmware name.
TEST_F(BootLoaderTest, ImageOfAnotherTypeLeavesTheBootLoaderRunning) {
    Start(5);
    std::uint32_t entry = 0;
    EXPECT_EQ(Download(vexo_firmware::EmbeddedImage(3), &entry), 0);
    EXPECT_EQ(Request(0xC0, entry, nullptr, 0), 0);
    EXPECT_EQ(device_->State(), ControllerState::kBootLoader);
    EXPECT_NE(device_->LastBootError().find("device type 3"), std::string::npos) << device_->LastBootError();
    EXPECT_EQ(FirmwareId(), "BNDK BL");
}

TEST_F(BootLoaderTest, InjectedFaults) {
    Start(8);
    EXPECT_EQ(FirmwareId(), "KOLP BL");
    device_->CorruptNextReadBack();
    std::uint32_t entry = 0;
    EXPECT_EQ(Download(vexo_firmware::EmbeddedImage(8), &entry), 1);  // only once

    // The refusal holds until it is switched off. The downloaded image survives it, so the second
    // jump works without another download.
    device_->RefuseJump(true);
    EXPECT_EQ(Request(0xC0, entry, nullptr, 0), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(device_->State(), ControllerState::kBootLoader);
    device_->RefuseJump(false);
    EXPECT_EQ(Request(0xC0, entry, nullptr, 0), 0);
    EXPECT_EQ(device_->State(), ControllerState::kApplication);
    EXPECT_EQ(FirmwareId(), "KOLP");
}

TEST_F(BootLoaderTest, ReenumeratingControllerComesBackAsANewDevice) {
    Start(5, true);
    std::uint32_t entry = 0;
    EXPECT_EQ(Download(vexo_firmware::EmbeddedImage(5), &entry), 0);
    EXPECT_EQ(Request(0xC0, entry, nullptr, 0), 0);
    // The emulator keeps counting the unplugged original at index 0, so the successor makes two
    // and sits at index 1. device_ still points to the original.
    ASSERT_TRUE(emulator_.WaitForDeviceCount(2, std::chrono::seconds(5)));
    Device& successor = emulator_.At(1);
    EXPECT_FALSE(device_->IsPlugged());
    EXPECT_EQ(successor.Serial(), "BOOT");
    EXPECT_EQ(successor.State(), ControllerState::kApplication);
    EXPECT_EQ(successor.Profile().ports, device_->Profile().ports);
    EXPECT_NE(successor.Address(), device_->Address());

    // The old handle is gone; the device is found again under its new address.
    std::uint8_t id[32];
    EXPECT_EQ(libusb_control_transfer(handle_.get(), 0xC0, 0xB0, 0, 0, id, 32, kTimeoutMs), LIBUSB_ERROR_NO_DEVICE);
    handle_.reset();
    libusb_free_device_list(list_, 1);
    // A libusb device list is a snapshot, so the successor appears only in a newly fetched one.
    list_size_ = libusb_get_device_list(ctx_, &list_);
    const auto detectors = Detectors();
    ASSERT_EQ(detectors.size(), 1u);
    EXPECT_EQ(libusb_get_device_address(detectors[0]), successor.Address());
    handle_ = Open("BOOT");
    ASSERT_TRUE(handle_);
    EXPECT_EQ(FirmwareId(), "BNDK");
}

}  // namespace
}  // namespace vexo_emu::test

// The Cypress EZ-USB FX3 boot image: parser, checksum, validation and the download driver
// that writes an image through a boot command (the device side is in bootloader.hpp).
//
// Layout (little-endian): "CY", bImageCTL (bit 0: no executable code), bImageType (0xB0:
// firmware with checksum; 0xB2: boot with new VID/PID), then sections {dLength in 32-bit
// words, dAddress, data}, a termination section {0, entry point} and dCheckSum, the sum
// modulo 2^32 of all data words.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cybootimageimpl {

enum class image_ctl : uint8_t {};
enum class image_type : uint8_t {};

inline constexpr uint8_t kImageTypeNormal = 0xB0;
inline constexpr uint8_t kImageTypeNewVidPid = 0xB2;

class binary_image_events {
public:
    virtual void start_document() = 0;
    virtual void end_document() = 0;
    virtual void image_header(image_ctl ctl, image_type type) = 0;
    // `words` 0 is the termination section: `address` is the entry point, `data` null.
    virtual void section(uint32_t words, uint32_t address, const unsigned char* data) = 0;
    virtual void checksum(uint32_t value) = 0;
    virtual void boot_with_new_vid_pid(uint16_t vid, uint16_t pid) = 0;

protected:
    ~binary_image_events() = default;
};

// Walks one buffer (which may hold several images), reporting each part to the events.
// Throws std::runtime_error "Image signature does not match", "Unknown image type" or
// "Corrupted firmware image". Section lengths are checked against the buffer in 64-bit
// arithmetic, so no length field can wrap around.
class binary_image_parser {
public:
    explicit binary_image_parser(binary_image_events& events) : events_(events) {}
    void parse(const unsigned char* data, size_t size);

private:
    binary_image_events& events_;
};

class checksum {
public:
    // Adds each complete little-endian 32-bit word, modulo 2^32.
    void append_section(const unsigned char* data, size_t size);
    uint32_t value() const noexcept { return sum_; }
    void reset() noexcept { sum_ = 0; }

private:
    uint32_t sum_ = 0;
};

}  // namespace cybootimageimpl

namespace cybootimage {

// No FX3 image can be larger: the controller has 512 KiB of RAM.
inline constexpr size_t kMaxFirmwareImageSize = 1024 * 1024;

class usb_boot_command {
public:
    virtual void download_segment(uint32_t address, const unsigned char* data, uint16_t length) = 0;
    virtual void verify_segment(uint32_t address, unsigned char* data, uint16_t length) = 0;
    virtual void transfer_execution(uint32_t entry_point) = 0;

protected:
    ~usb_boot_command() = default;
};

struct image_info {
    uint32_t entry_point = 0;
    size_t sections = 0;
    size_t data_bytes = 0;
    uint32_t checksum = 0;
};

// Checks a whole image without touching a device: size (at most kMaxFirmwareImageSize), the
// format, executable code of type 0xB0, sections inside the buffer, the checksum, and exactly
// one image. Throws std::runtime_error with the first failure.
image_info validate_image(const void* data, size_t size);

class usb_boot {
public:
    // Only 64 and 512 are accepted ("Invalid packet size <n>").
    void set_ep0_packet_size(unsigned short size);
    // Refuses more than kMaxFirmwareImageSize ("File size exceeds maximum firmware image size").
    void set_firmware_binary_image(const void* data, size_t size);
    // Validates the whole image first, then writes every section in pieces of the packet size
    // with read-back verification, and jumps to the entry point when it is not 0.
    void perform(usb_boot_command& command);

private:
    const void* image_ = nullptr;
    size_t size_ = 0;
    unsigned short ep0_packet_size_ = 64;
};

}  // namespace cybootimage

/*
 * Checks an FX3 boot image and loads it into a controller through a boot command. One parser walks
 * the bytes and reports headers, sections and checksum as events, and two sinks consume them: one
 * only verifies and gathers facts, the other writes the sections and starts the firmware. perform
 * runs both over the same buffer, the verifying pass first. Failures leave by exception, which
 * also stops the parse. The image buffer is borrowed, so it must stay valid and unchanged until
 * perform returns.
 */
#include "cywrapper/fx3_boot_image.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace cybootimageimpl {
namespace {

// Little-endian whatever the host's byte order: bytes 34 12 (hex) give 0x1234.
uint16_t ReadU16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t ReadU32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

[[noreturn]] void Corrupted() { throw std::runtime_error("Corrupted firmware image"); }

}  // namespace

// Events for a normal image come in a fixed order: start_document, image_header, its sections, a
// section of 0 words carrying the entry point, checksum, end_document. The other accepted type
// sends boot_with_new_vid_pid in place of the sections and checksum. Section pointers lead into
// the caller's buffer; nothing is copied here.
void binary_image_parser::parse(const unsigned char* data, size_t size) {
    if (data == nullptr || size <= 3) Corrupted();
    size_t pos = 0;
    // pos and q never pass size, as each advance follows a length check, so these unsigned
    // subtractions can't wrap.
    while (size - pos > 3) {
        const unsigned char* image = data + pos;
        if (image[0] != 'C' || image[1] != 'Y') throw std::runtime_error("Image signature does not match");
        events_.start_document();
        const uint8_t type = image[3];
        events_.image_header(image_ctl{image[2]}, image_type{type});

        if (type == kImageTypeNewVidPid) {
            if (size - pos < 8) Corrupted();
            events_.boot_with_new_vid_pid(ReadU16(image + 6), ReadU16(image + 4));
            pos += 8;
        } else if (type == kImageTypeNormal) {
            size_t q = pos + 4;
            uint32_t entry_point = 0;
            for (;;) {
                if (size - q < 8) Corrupted();
                const uint32_t words = ReadU32(data + q);
                const uint32_t address = ReadU32(data + q + 4);
                q += 8;
                if (words == 0) {
                    entry_point = address;
                    break;
                }
                // In 64 bits: a word count from the file must never wrap the byte count.
                const uint64_t bytes = static_cast<uint64_t>(words) * 4u;
                // For example, 0x40000001 words make 0x100000004 bytes; cut to 32 bits that would
                // be 4 and could slip through this check.
                if (bytes > size - q) Corrupted();
                events_.section(words, address, data + q);
                q += static_cast<size_t>(bytes);
            }
            events_.section(0, entry_point, nullptr);
            if (size - q < 4) Corrupted();
            events_.checksum(ReadU32(data + q));
            pos = q + 4;
        } else {
            throw std::runtime_error("Unknown image type");
        }
        events_.end_document();
    }
    // One to three bytes left over are too few for a header and end the loop, which makes the file
    // corrupt. Four or more are parsed as a further image.
    if (pos != size) Corrupted();
}

void checksum::append_section(const unsigned char* data, size_t size) {
    // Adds little-endian 32-bit words. A tail shorter than 4 bytes would be skipped, but the sinks
    // below pass whole words.
    for (size_t i = 0; i + 4 <= size; i += 4) sum_ += ReadU32(data + i);
}

namespace {

// Only normal images with code and a checksum are booted.
void CheckImageHeader(image_ctl ctl, image_type type) {
    if (static_cast<uint8_t>(ctl) & 0x01) throw std::runtime_error("Image does not contain executable code");
    if (static_cast<uint8_t>(type) != kImageTypeNormal) throw std::runtime_error("Not a normal FW binary with checksum");
}

// The checks every image must pass before anything reaches a controller.
class validating_events final : public binary_image_events {
public:
    void start_document() override {
        // Not reset with the rest: it counts images across the whole file, while sum_ and info_
        // describe the latest one.
        ++images_;
        sum_.reset();
        info_ = {};
    }
    void end_document() override {}
    void image_header(image_ctl ctl, image_type type) override { CheckImageHeader(ctl, type); }
    void section(uint32_t words, uint32_t address, const unsigned char* data) override {
        if (words == 0) {
            info_.entry_point = address;
            return;
        }
        const size_t bytes = static_cast<size_t>(words) * 4;
        sum_.append_section(data, bytes);
        ++info_.sections;
        info_.data_bytes += bytes;
    }
    void checksum(uint32_t value) override {
        if (value != sum_.value()) throw std::runtime_error("Checksum error in firmware binary");
        info_.checksum = value;
    }
    void boot_with_new_vid_pid(uint16_t, uint16_t) override {
        throw std::runtime_error("Boot with new VID and PID is unexpected");
    }

    int images() const { return images_; }
    const cybootimage::image_info& info() const { return info_; }

private:
    int images_ = 0;
    // The type needs its namespace here because the checksum() handler hides the name inside this
    // class.
    cybootimageimpl::checksum sum_;
    cybootimage::image_info info_;
};

// Drives a boot command through the events of one image.
class usb_boot_impl final : public binary_image_events {
public:
    usb_boot_impl(cybootimage::usb_boot_command& command, int attempts, uint16_t piece_size)
        : command_(command), attempts_(attempts), piece_size_(piece_size) {}

    void start_document() override {
        sum_.reset();
        entry_point_ = 0;
    }
    void end_document() override {
        // Comes after the checksum event, so on a mismatch the exception has already prevented the
        // start. An entry point of 0 sends no start either.
        if (entry_point_ != 0) command_.transfer_execution(entry_point_);
    }
    void image_header(image_ctl ctl, image_type type) override { CheckImageHeader(ctl, type); }
    void section(uint32_t words, uint32_t address, const unsigned char* data) override {
        if (words == 0) {
            entry_point_ = address;
            return;
        }
        const size_t bytes = static_cast<size_t>(words) * 4;
        sum_.append_section(data, bytes);
        std::vector<unsigned char> readback(piece_size_);
        // Pieces hold at most piece_size_ bytes: a section of 300 words is 1200 bytes, which at
        // 512 goes out as 512, 512 and 176, at offsets 0, 512 and 1024.
        for (size_t offset = 0; offset < bytes; offset += piece_size_) {
            const auto length = static_cast<uint16_t>(std::min<size_t>(piece_size_, bytes - offset));
            const auto piece_address = static_cast<uint32_t>(address + offset);
            bool verified = false;
            // Each piece gets up to attempts_ rounds of writing and reading back, ending at the
            // first match.
            for (int attempt = 0; attempt < attempts_ && !verified; ++attempt) {
                command_.download_segment(piece_address, data + offset, length);
                // Cleared before each read so that bytes left from an earlier attempt or piece
                // can't pass for a good readback.
                std::fill(readback.begin(), readback.end(), 0);
                command_.verify_segment(piece_address, readback.data(), length);
                verified = std::memcmp(readback.data(), data + offset, length) == 0;
            }
            if (!verified) throw std::runtime_error("Uploaded firmware data does not match downloaded data");
        }
    }
    void checksum(uint32_t value) override {
        if (value != sum_.value()) throw std::runtime_error("Checksum error in firmware binary");
    }
    void boot_with_new_vid_pid(uint16_t, uint16_t) override {
        throw std::runtime_error("Boot with new VID and PID is unexpected");
    }

private:
    cybootimage::usb_boot_command& command_;
    cybootimageimpl::checksum sum_;
    int attempts_;
    uint32_t entry_point_ = 0;
    uint16_t piece_size_;
};

}  // namespace
}  // namespace cybootimageimpl

namespace cybootimage {

image_info validate_image(const void* data, size_t size) {
    if (size > kMaxFirmwareImageSize) throw std::runtime_error("File size exceeds maximum firmware image size");
    cybootimageimpl::validating_events events;
    cybootimageimpl::binary_image_parser(events).parse(static_cast<const unsigned char*>(data), size);
    // The boot loader starts the first image it is given; a second one would silently be
    // loaded over it.
    if (events.images() != 1) throw std::runtime_error("Firmware image must hold exactly one image");
    return events.info();
}

void usb_boot::set_ep0_packet_size(unsigned short size) {
    if (size != 64 && size != 512) throw std::runtime_error("Invalid packet size " + std::to_string(size));
    ep0_packet_size_ = size;
}

void usb_boot::set_firmware_binary_image(const void* data, size_t size) {
    if (size > kMaxFirmwareImageSize) throw std::runtime_error("File size exceeds maximum firmware image size");
    // Only the size is checked here; the contents are examined when perform runs.
    image_ = data;
    size_ = size;
}

void usb_boot::perform(usb_boot_command& command) {
    // Nothing reaches the controller unless the whole image is sound: a checksum failure
    // found after writing would leave a half-loaded controller behind.
    validate_image(image_, size_);
    cybootimageimpl::usb_boot_impl events(command, 3, ep0_packet_size_);
    cybootimageimpl::binary_image_parser(events).parse(static_cast<const unsigned char*>(image_), size_);
}

}  // namespace cybootimage

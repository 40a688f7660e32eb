// The FX3 boot image from a file or a caller: any bytes are validated, and what validation
// accepts is downloaded through a boot command that keeps a model of the controller's RAM.
//
// Properties: the parser and the validation refuse with std::runtime_error only; a valid image
// downloads without failure, writes exactly the section bytes that validation counted, reads
// each piece back as written, in pieces of the packet size, and starts at the entry point it
// reported (none for entry point 0); an image validation refuses is never downloaded.
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

#include "cywrapper/fx3_boot_image.hpp"
#include "fuzz_check.hpp"

namespace {

class Controller final : public cybootimage::usb_boot_command {
public:
    explicit Controller(unsigned short piece) : piece_(piece) {}

    void download_segment(uint32_t address, const unsigned char* data, uint16_t length) override {
        if (length == 0 || length > piece_) VEXO_FUZZ_FAIL("a piece of the wrong size");
        if (started_) VEXO_FUZZ_FAIL("a download after the start");
        for (uint16_t i = 0; i < length; ++i) ram_[address + i] = data[i];
        written_ += length;
    }
    void verify_segment(uint32_t address, unsigned char* data, uint16_t length) override {
        for (uint16_t i = 0; i < length; ++i) data[i] = ram_[address + i];
    }
    void transfer_execution(uint32_t entry_point) override {
        if (started_) VEXO_FUZZ_FAIL("started twice");
        started_ = true;
        entry_ = entry_point;
    }

    std::size_t written_ = 0;
    bool started_ = false;
    uint32_t entry_ = 0;

private:
    unsigned short piece_;
    std::map<uint32_t, unsigned char> ram_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned short piece = (data[0] & 1) ? 512 : 64;
    // The image alone in a buffer of its own size, so that a read past its end is caught.
    const std::vector<unsigned char> image(data + 1, data + size);
    cybootimage::image_info info;
    bool valid = true;
    try {
        info = cybootimage::validate_image(image.data(), image.size());
    } catch (const std::runtime_error&) {
        valid = false;
    }

    Controller controller(piece);
    cybootimage::usb_boot boot;
    boot.set_ep0_packet_size(piece);
    boot.set_firmware_binary_image(image.data(), image.size());
    try {
        boot.perform(controller);
    } catch (const std::runtime_error&) {
        if (valid) VEXO_FUZZ_FAIL("a valid image failed to download");
        if (controller.written_ != 0 || controller.started_) VEXO_FUZZ_FAIL("a refused image reached the controller");
        return 0;
    }
    if (!valid) VEXO_FUZZ_FAIL("an image validation refuses was downloaded");
    if (controller.written_ != info.data_bytes) VEXO_FUZZ_FAIL("written bytes differ from the sections");
    if (controller.started_ != (info.entry_point != 0) || (controller.started_ && controller.entry_ != info.entry_point))
        VEXO_FUZZ_FAIL("not started at the entry point");
    return 0;
}

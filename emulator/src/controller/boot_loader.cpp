/*
 * Keeps a sparse copy of the controller's RAM, which the host fills, reads back and finally jumps
 * into. Handle decodes one packet: a zero length means a jump, otherwise the direction picks a
 * write or a read. Jump looks for the image identity in that same RAM, so the image must be
 * written before the jump.
 */
#include "controller/boot_loader.hpp"

#include <fmt/format.h>

#include "vexo_firmware/placeholder.hpp"
#include "vexo_log/log.hpp"

namespace vexo_emu::controller {

// Pages are chosen per byte, so a chunk may cross a boundary: 4 bytes at 0x1FFE fill the last two
// bytes of page 1 and the first two of page 2.
void BootLoader::Write(std::uint32_t address, std::span<const std::uint8_t> data) {
    for (std::size_t i = 0; i < data.size(); ++i) {
        const std::uint32_t a = address + static_cast<std::uint32_t>(i);
        ram_[a / kPageSize][a % kPageSize] = data[i];  // a new page starts zeroed
    }
}

std::vector<std::uint8_t> BootLoader::Read(std::uint32_t address, std::size_t length) const {
    std::vector<std::uint8_t> out(length, 0);
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint32_t a = address + static_cast<std::uint32_t>(i);
        auto it = ram_.find(a / kPageSize);
        // Uses find, not operator[], so reading adds no page; bytes on absent pages stay zero.
        if (it != ram_.end()) out[i] = it->second[a % kPageSize];
    }
    return out;
}

ControlReply BootLoader::Handle(const SetupPacket& setup, std::span<const std::uint8_t> out_data,
                                JumpResult* jump) {
    // The 32-bit address is split over two fields: value 0x3000 with index 0x4000 gives
    // 0x40003000.
    const std::uint32_t address = static_cast<std::uint32_t>(setup.value) |
                                  (static_cast<std::uint32_t>(setup.index) << 16);
    if (setup.length == 0) {
        *jump = Jump(address);
        // Only a refused jump stalls. A failed one is still acknowledged, and LastError tells why.
        return *jump == JumpResult::kRefused ? ControlReply::Stall() : ControlReply::Ack();
    }
    if (!setup.IsIn()) {
        Write(address, out_data);
        return ControlReply::Ack();
    }
    // The presence check is a one-byte read at address 0; it needs no case of its own.
    std::vector<std::uint8_t> data = Read(address, setup.length);
    if (corrupt_next_read_) {
        corrupt_next_read_ = false;
        // Index 0 exists because a zero length was taken as a jump above.
        data[0] = static_cast<std::uint8_t>(~data[0]);
    }
    return ControlReply::Data(std::move(data));
}

BootLoader::JumpResult BootLoader::Jump(std::uint32_t entry) {
    // A refusal leaves the RAM as it was, so the jump can be tried again without a new download.
    if (refuse_jump_) {
        last_error_ = "jump refused";
        return JumpResult::kRefused;
    }
    const auto identity = vexo_firmware::ParseIdentity(Read(entry, vexo_firmware::kIdentitySize));
    if (!identity) {
        last_error_ = fmt::format("no application image at entry point {:#010x}", entry);
    } else if (identity->device_type != device_type_) {
        last_error_ = fmt::format("image for device type {} loaded on a board of type {}",
                                  identity->device_type, device_type_);
    } else {
        last_error_.clear();
        ram_.clear();
        return JumpResult::kStarted;
    }
    // A controller that jumps into something else than its application ends up back in the
    // boot loader with its RAM lost.
    VEXO_LOG_WARNING("Emulated boot loader: {}", last_error_);
    ram_.clear();
    return JumpResult::kFailed;
}

}  // namespace vexo_emu::controller

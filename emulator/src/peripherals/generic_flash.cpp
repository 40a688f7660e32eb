// The generic-flash firmware of device type 8.
#include "vexo_emu/generic_flash.hpp"

#include <algorithm>
#include <stdexcept>

namespace vexo_emu {
namespace {

constexpr std::uint32_t kInvalidParameter = 0x00000040;
constexpr std::size_t kInfoSize = 1024;

// Appends the value with its lowest byte first; 0x0100 in 2 bytes becomes 00 01.
void PutLe(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Runs from the highest byte down, so the bytes 00 10 00 00 give 0x1000. The caller checks that
// the input is long enough.
std::uint64_t GetLe(std::span<const std::uint8_t> in, std::size_t offset, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes; i-- > 0;) value = (value << 8) | in[offset + static_cast<std::size_t>(i)];
    return value;
}

CommandResult Refused() { return {.status_word = kInvalidParameter, .stall = true}; }

}  // namespace

// The default has 8 x 4 KiB plus 255 x 64 KiB, 16,744,448 bytes in all.
GenericFlashFirmware::GenericFlashFirmware() { SetLayout("S25FS", {{4096, 8}, {65536, 255}}); }

void GenericFlashFirmware::SetLayout(std::string name, std::vector<Region> regions) {
    // The reply is the name, two fixed fields, six bytes for each region and six closing zero
    // bytes; the default layout gives 5 + 6 + 12 + 6 = 29. It is built from locals, so the lock is
    // needed only for the swap below.
    std::vector<std::uint8_t> info(name.begin(), name.end());
    // The name's terminating zero is the lowest byte of the 32-bit value (0x01000000).
    PutLe(info, 0x01000000, 4);
    PutLe(info, 0x0100, 2);
    std::size_t size = 0;
    for (const Region& r : regions) {
        PutLe(info, r.sector_size, 4);
        PutLe(info, r.sector_count, 2);
        size += std::size_t{r.sector_size} * r.sector_count;
    }
    PutLe(info, 0, 6);
    std::lock_guard lock(mu_);
    layout_ = std::move(regions);
    info_ = std::move(info);
    size_ = size;
    // The old contents are dropped because the size may differ; the next access that needs the
    // array allocates it anew, erased.
    memory_.clear();
}

void GenericFlashFirmware::SetInfoReply(std::vector<std::uint8_t> reply) {
    std::lock_guard lock(mu_);
    // Changes only what FLASH_INFO0 answers. The layout and size in use stay, and the next
    // SetLayout replaces this reply.
    info_ = std::move(reply);
}

std::size_t GenericFlashFirmware::Size() const {
    std::lock_guard lock(mu_);
    return size_;
}

void GenericFlashFirmware::EnsureMemoryLocked() {
    if (memory_.empty()) memory_.assign(size_, 0xFF);
}

std::vector<std::uint8_t> GenericFlashFirmware::Read(std::size_t address, std::size_t length) const {
    std::lock_guard lock(mu_);
    // Comparing with size_ - address avoids the overflow that address + length could have; the
    // first test keeps the subtraction from going below zero.
    if (address > size_ || length > size_ - address) throw std::out_of_range("Generic flash back-door read past the end");
    if (memory_.empty()) return std::vector<std::uint8_t>(length, 0xFF);
    return {memory_.begin() + static_cast<std::ptrdiff_t>(address),
            memory_.begin() + static_cast<std::ptrdiff_t>(address + length)};
}

void GenericFlashFirmware::Write(std::size_t address, std::span<const std::uint8_t> data) {
    std::lock_guard lock(mu_);
    if (address > size_ || data.size() > size_ - address)
        throw std::out_of_range("Generic flash back-door write past the end");
    EnsureMemoryLocked();
    std::copy(data.begin(), data.end(), memory_.begin() + static_cast<std::ptrdiff_t>(address));
}

int GenericFlashFirmware::Inits() const {
    std::lock_guard lock(mu_);
    return inits_;
}
int GenericFlashFirmware::Erases() const {
    std::lock_guard lock(mu_);
    return erases_;
}
int GenericFlashFirmware::Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
}

std::vector<CommandItem> GenericFlashFirmware::Commands() {
    std::vector<CommandItem> items;
    for (const char* name : {"FLASH_INIT0", "FLASH_INFO0", "FLASH_BLK_CFG0", "FLASH_READ0", "FLASH_ERASE0",
                             "FLASH_WRITE0"})
        items.push_back({.name = name, .handler = [this](const CommandCall& call) { return Handle(call); }});
    return items;
}

CommandResult GenericFlashFirmware::Handle(const CommandCall& call) {
    std::lock_guard lock(mu_);
    // Judges the block set by the last FLASH_BLK_CFG0, in a form that cannot overflow. A block
    // ending exactly at size_ is inside.
    const bool block_inside = block_address_ <= size_ && block_length_ <= size_ - block_address_;
    if (call.name == "FLASH_INIT0") {
        if (call.data_in) return Refused();
        ++inits_;
        return {};
    }
    if (call.name == "FLASH_INFO0") {
        if (!call.data_in) return Refused();
        return {.reply = {info_.begin(), info_.begin() + static_cast<std::ptrdiff_t>(std::min(info_.size(), kInfoSize))}};
    }
    if (call.name == "FLASH_BLK_CFG0") {
        // The data is a 4-byte address, a 2-byte length and 2 bytes that are not used. The range
        // is not checked here but by the commands that use the block.
        if (call.data_in || call.data.size() != 8) return Refused();
        block_address_ = static_cast<std::uint32_t>(GetLe(call.data, 0, 4));
        block_length_ = static_cast<std::uint16_t>(GetLe(call.data, 4, 2));
        return {};
    }
    if (call.name == "FLASH_READ0") {
        if (!call.data_in || !block_inside) return Refused();
        EnsureMemoryLocked();
        const auto first = memory_.begin() + block_address_;
        // The reply is the shorter of the configured block and the length the host asked for.
        return {.reply = {first, first + std::min<std::size_t>(block_length_, call.length)}};
    }
    if (call.name == "FLASH_ERASE0") {
        if (call.data_in) return Refused();
        std::size_t start = 0;
        for (const Region& r : layout_) {
            const std::size_t end = start + std::size_t{r.sector_size} * r.sector_count;
            // Erasing takes only the block's address and ignores its length. In the default
            // layout, 0x19000 is 0x11000 into the second region, which starts at 0x8000, so the 64
            // KiB sector at 0x18000 is erased. An address beyond the last region is refused.
            if (block_address_ < end) {
                EnsureMemoryLocked();
                const std::size_t first = start + (block_address_ - start) / r.sector_size * r.sector_size;
                std::fill_n(memory_.begin() + static_cast<std::ptrdiff_t>(first), r.sector_size, 0xFF);
                ++erases_;
                return {};
            }
            start = end;
        }
        return Refused();
    }
    if (call.name == "FLASH_WRITE0") {
        if (call.data_in || !block_inside || call.data.size() != block_length_) return Refused();
        EnsureMemoryLocked();
        // Programming can only clear bits: 0x3C written over 0xF0 leaves 0x30. A sector must be
        // erased first for the data to read back as sent.
        for (std::size_t i = 0; i < call.data.size(); ++i) memory_[block_address_ + i] &= call.data[i];
        ++writes_;
        return {};
    }
    return Refused();
}

}  // namespace vexo_emu

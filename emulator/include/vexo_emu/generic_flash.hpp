// The generic-flash firmware of device type 8: the controller speaks to a flash itself and
// publishes it through named commands (Device::Items()), the flash index appended:
//
//   FLASH_INIT0     prepares the flash (only counted here)
//   FLASH_INFO0     data-in, up to 1,024 bytes: the flash's name, a zero byte ending it that is
//                   also the lowest byte of a 32-bit value, a 16-bit value, then one 6-byte entry
//                   per region {sector size (u32), sector count (u16)} and a zero entry; all
//                   little-endian
//   FLASH_BLK_CFG0  OUT 8 bytes: start address (u32), length (u16), two zero bytes
//   FLASH_READ0     data-in: the configured block's bytes (at most wLength)
//   FLASH_ERASE0    erases the sector (of the layout) holding the configured address
//   FLASH_WRITE0    OUT: its data programmed at the configured address; like NOR flash it only
//                   clears bits, so bytes that were not erased keep what they had
//
// A block past the flash, or write data whose length is not the configured one, is refused
// with FX3 error 64. Device::GenericFlashFirmware() reaches it (back door, counters). Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "vexo_emu/items.hpp"

namespace vexo_emu {

class GenericFlashFirmware {
public:
    struct Region {
        std::uint32_t sector_size;
        std::uint16_t sector_count;
    };

    // "S25FS": 8 sectors of 4 KiB, then 255 of 64 KiB (16,744,448 bytes).
    GenericFlashFirmware();

    // Sets the layout (used by erase, read and write) and the FLASH_INFO0 reply describing it.
    void SetLayout(std::string name, std::vector<Region> regions);
    // Replaces only the FLASH_INFO0 reply (a malformed description); the layout stays.
    void SetInfoReply(std::vector<std::uint8_t> reply);
    std::size_t Size() const;

    // Back door.
    std::vector<std::uint8_t> Read(std::size_t address, std::size_t length) const;
    void Write(std::size_t address, std::span<const std::uint8_t> data);
    int Inits() const;
    int Erases() const;
    int Writes() const;

    // The six commands, with handlers bound to this flash. Internal.
    std::vector<CommandItem> Commands();

private:
    CommandResult Handle(const CommandCall& call);
    void EnsureMemoryLocked();

    mutable std::mutex mu_;
    std::vector<Region> layout_;
    std::vector<std::uint8_t> info_;
    std::vector<std::uint8_t> memory_;  // allocated (erased) on first use
    std::size_t size_ = 0;
    std::uint32_t block_address_ = 0;
    std::uint16_t block_length_ = 0;
    int inits_ = 0;
    int erases_ = 0;
    int writes_ = 0;
};

}  // namespace vexo_emu

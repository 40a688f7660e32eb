// The command set of the S25FS-S family of SPI NOR flash, as far as the flash driver uses it,
// and the three things a command needs from the driver that composes it: how many address
// bytes a register command carries, where the command is composed, and how many dummy bytes a
// read waits before its data.
#pragma once

#include <chrono>
#include <cstdint>

namespace peripherals::s25fs_s {

enum class opcode : std::uint8_t {
    read_any_register = 0x65,   // 3- or 4-byte register address, latency, data
    read_status_1 = 0x05,       // status register 1, repeated while clocked
    write_enable = 0x06,
    write_disable = 0x04,
    clear_status = 0x30,        // clears the erase and program error bits, ending the busy state
    fast_read_4 = 0x0C,         // 4-byte address, latency, data
    page_program_4 = 0x12,      // 4-byte address, at most one 256-byte page of data
    sector_erase_4 = 0xDC,      // the sector of the current layout holding the address
    sector_erase_4k_4 = 0x21,   // a 4 KiB parameter sector
};

// Status register 1.
inline constexpr std::uint8_t status_write_in_progress = 0x01;
inline constexpr std::uint8_t status_write_enabled = 0x02;
inline constexpr std::uint8_t status_erase_error = 0x20;
inline constexpr std::uint8_t status_program_error = 0x40;

inline constexpr unsigned page_size = 256;

// Above the data sheet's maximum times for the largest (256 KiB) sector erase and for a page
// program, with room for a slow link. A status poll started after its deadline that still
// shows the chip busy means the chip will not finish.
inline constexpr std::chrono::milliseconds erase_time_limit{4000};
inline constexpr std::chrono::milliseconds page_program_time_limit{200};

class address_mode {
public:
    // 0: register commands carry 3-byte addresses; 1: 4-byte addresses.
    virtual unsigned GetAddressMode() const = 0;

protected:
    ~address_mode() = default;
};

class buffer_provider {
public:
    // Where a command is composed and where its reply lands (may be the same buffer).
    virtual unsigned char* GetTxBuffer() = 0;
    virtual unsigned char* GetRxBuffer() = 0;

protected:
    ~buffer_provider() = default;
};

class latency_provider {
public:
    // Dummy bytes between a read command's address and its data.
    virtual unsigned GetReadLatency() const = 0;

protected:
    ~latency_provider() = default;
};

}  // namespace peripherals::s25fs_s

// The buses behind the emulated controller and the chips on them. Each bus is one vendor
// request on the control endpoint; a chip that does not answer is a stall with the bus's status
// word. Tests reach every chip through its Device (Device::Eeprom, Device::Flash, Device::Axi)
// to preset or inspect its contents, bypassing the bus. All members are thread-safe.
//
//   I2C 0x92  wValue: sub-address (none, one byte, or two bytes high first); wIndex: the address
//             byte (bit 0 set: read, so the request is IN) plus 0x100 for a one-byte or 0x300 for
//             a two-byte sub-address. A zero-length OUT without sub-address is an acknowledge
//             poll. A not-acknowledged address stalls with I2C word 0x01000000 (preamble byte 0),
//             refused data with 0x01000008 (data phase).
//   SPI 0xD5  wValue: slave select; wIndex: bus. OUT clocks the data stage out to the chip
//             (one chip-select assertion); the following IN returns the bytes clocked in.
//   AXI 0xB1  wValue: address bits 0-15; wIndex: bits 16-31; 4 bytes IN (read) or OUT (write).
//             A response other than 0 (OKAY) stalls with 0x02000000 + response.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace vexo_emu {

// The answer of an I2C chip to one transfer.
struct I2cResult {
    bool ack = true;
    std::uint32_t nak_code = 0;  // I2C error code when !ack (0: address, 8: data phase)
    std::vector<std::uint8_t> data;
};

class I2cChip {
public:
    virtual ~I2cChip() = default;
    // Whether the chip answers that address byte (read flag cleared).
    virtual bool Answers(std::uint8_t address_byte) const = 0;
    // One transfer: `sub_address` of `sub_length` bytes (0 to 2), written data or the number of
    // bytes to read (`read_length`). A write with no data and no sub-address is a poll.
    virtual I2cResult Transfer(std::uint8_t address_byte, std::uint16_t sub_address, unsigned sub_length,
                               std::span<const std::uint8_t> write, std::size_t read_length) = 0;
};

// 24CS512: 64 KiB in 128-byte pages at 0xA0 | select << 1, and a 256-byte security register at
// 0xB0 | select << 1 (sub-addresses 0x800 to 0x8FF; 0x800 to 0x87F factory-programmed and
// read-only, 0x880 to 0x8FF writable). A write wraps inside its page and starts a write cycle
// during which the chip acknowledges nothing for `BusyPolls` transfers (polls included) and
// for the `WriteCycle` time.
class Eeprom24cs512 : public I2cChip {
public:
    static constexpr std::size_t kSize = 0x10000;
    static constexpr std::size_t kPage = 128;

    explicit Eeprom24cs512(std::uint8_t select = 0);

    std::uint8_t MemoryAddress() const { return memory_address_; }
    std::uint8_t SecurityAddress() const { return security_address_; }

    // Back door (no write cycle, no page wrap).
    std::vector<std::uint8_t> Read(std::size_t address, std::size_t length) const;
    void Write(std::size_t address, std::span<const std::uint8_t> data);
    // The 256 bytes of the security register (offset 0 is sub-address 0x800).
    std::vector<std::uint8_t> SecurityRegister() const;
    void SetSecurityRegister(std::size_t offset, std::span<const std::uint8_t> data);
    // Not-acknowledged transfers after each write (default 3).
    void SetBusyPolls(int polls);
    // Besides those, the chip acknowledges nothing for this long after each write (default 0);
    // the data sheet's maximum is 5 ms.
    void SetWriteCycle(std::chrono::microseconds duration);
    // Page writes taken so far (memory array and security register).
    int PageWrites() const;
    // Transfers refused during write cycles so far.
    int BusyNaks() const;

    bool Answers(std::uint8_t address_byte) const override;
    I2cResult Transfer(std::uint8_t address_byte, std::uint16_t sub_address, unsigned sub_length,
                       std::span<const std::uint8_t> write, std::size_t read_length) override;

private:
    const std::uint8_t memory_address_;
    const std::uint8_t security_address_;
    mutable std::mutex mu_;
    std::vector<std::uint8_t> memory_;
    std::array<std::uint8_t, 256> security_{};
    std::uint16_t pointer_ = 0;
    int busy_polls_ = 3;
    int busy_left_ = 0;
    std::chrono::microseconds write_cycle_{0};
    std::chrono::steady_clock::time_point busy_until_{};
    int page_writes_ = 0;
    int busy_naks_ = 0;
};

class SpiChip {
public:
    virtual ~SpiChip() = default;
    // One chip-select assertion: `tx` clocked out, `rx` (same length) clocked in.
    virtual void Transfer(std::span<const std::uint8_t> tx, std::span<std::uint8_t> rx) = 0;
};

// S25FS128S NOR flash, 16 MiB. Commands: 0x65 read any register (3-byte address, 1 dummy),
// 0x05 status register 1 (bit 0 WIP, 1 WEL, 5 E_ERR, 6 P_ERR), 0x06 / 0x04 write enable /
// disable, 0x0C fast read (4-byte address, 1 dummy), 0x12 page program (4-byte address, wraps
// in its 256-byte page), 0xDC erase of the layout sector holding the address, 0x21 erase of a
// 4 KiB sector (E_ERR outside the 4 KiB regions), 0x30 clear status. Program and erase need
// WEL, clear it, and keep WIP set for `BusyPolls` status reads. As on the chip, a failed
// program or erase sets its error bit and keeps WIP set with it until 0x30 clears both, so
// nothing else is taken meanwhile.
class FlashS25fs128s : public SpiChip {
public:
    static constexpr std::size_t kSize = 0x1000000;

    FlashS25fs128s();

    // Sector layout 0 to 5 as the configuration registers 0x000002 / 0x000004 select it
    // (6 and 7 are invalid layouts the driver must refuse). Default 4: 256 uniform 64 KiB sectors.
    void SetLayout(unsigned index);
    unsigned Layout() const;
    // Register read by 0x65.
    std::uint8_t Register(std::uint32_t address) const;
    void SetBusyPolls(int polls);  // default 2
    // The next erase / program leaves the memory untouched and sets E_ERR / P_ERR.
    void FailNextErase();
    void FailNextProgram();
    // Every program and erase from now on leaves WIP set for good (a chip that hangs).
    void SetBusyForever(bool forever);
    // false: write enable (0x06) does not set WEL, so program and erase are ignored.
    void SetWriteEnableLatches(bool latches);

    // Back door.
    std::vector<std::uint8_t> Read(std::size_t address, std::size_t length) const;
    void Write(std::size_t address, std::span<const std::uint8_t> data);
    int Erases() const;
    int Programs() const;
    // Opcodes received, oldest first.
    std::vector<std::uint8_t> Opcodes() const;

    void Transfer(std::span<const std::uint8_t> tx, std::span<std::uint8_t> rx) override;

private:
    void EnsureMemoryLocked();
    // WIP after a program or erase: for `BusyPolls` status reads, or until 0x30 after an error.
    void StartBusyLocked();
    // [first, last] of the layout sector holding `address`, with its size.
    std::pair<std::uint32_t, std::uint32_t> SectorLocked(std::uint32_t address) const;

    mutable std::mutex mu_;
    std::vector<std::uint8_t> memory_;  // allocated (erased) on first use
    std::map<std::uint32_t, std::uint8_t> registers_;
    std::uint8_t status_ = 0;
    int busy_polls_ = 2;
    int busy_left_ = 0;
    bool fail_erase_ = false;
    bool fail_program_ = false;
    bool busy_forever_ = false;
    bool write_enable_latches_ = true;
    int erases_ = 0;
    int programs_ = 0;
    std::vector<std::uint8_t> opcodes_;
};

// The FPGA's AXI registers. An address without a register reads 0 and keeps writes, with the
// unmapped response (default 0); `SetResponse` makes one address answer 1 (EXOKAY), 2 (SLVERR)
// or 3 (DECERR) instead.
class AxiRegisters {
public:
    void Set(std::uint32_t address, std::uint32_t value);
    std::uint32_t Get(std::uint32_t address) const;
    void SetResponse(std::uint32_t address, unsigned response);
    void SetUnmappedResponse(unsigned response);
    // Called (engine thread) after every accepted write.
    void OnWrite(std::function<void(std::uint32_t address, std::uint32_t value)> observer);
    // Accepted writes, oldest first.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> Writes() const;

    // The request handler: (response, value read). Internal.
    std::pair<unsigned, std::uint32_t> Access(std::uint32_t address, std::optional<std::uint32_t> write);

private:
    mutable std::mutex mu_;
    std::map<std::uint32_t, std::uint32_t> values_;
    std::map<std::uint32_t, unsigned> responses_;
    unsigned unmapped_response_ = 0;
    std::function<void(std::uint32_t, std::uint32_t)> observer_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes_;
};

}  // namespace vexo_emu

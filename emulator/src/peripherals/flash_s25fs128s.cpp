// S25FS128S SPI NOR flash.
#include <algorithm>
#include <stdexcept>

#include "vexo_emu/peripherals.hpp"

namespace vexo_emu {
namespace {

// Bits of status_: write in progress, write enable latch, erase error and program error. Transfer
// and StartBusyLocked keep them consistent.
constexpr std::uint8_t kWip = 0x01;
constexpr std::uint8_t kWel = 0x02;
constexpr std::uint8_t kEErr = 0x20;
constexpr std::uint8_t kPErr = 0x40;
constexpr std::uint32_t kConfigA = 0x000002;
constexpr std::uint32_t kConfigB = 0x000004;
constexpr std::size_t kProgramPage = 256;
constexpr std::uint32_t kSmallSector = 4096;

// A run of equal sectors. SectorLocked adds up the runs from address 0, so their order in a layout
// matters.
struct Region {
    std::uint32_t size;
    std::uint32_t count;
};

// Sector layouts by configuration index (address order); each covers 16 MiB.
const std::vector<Region>& LayoutOf(unsigned index) {
    static const std::vector<Region> kLayouts[8] = {
        {{4096, 8}, {32768, 1}, {65536, 255}},
        {{4096, 8}, {229376, 1}, {262144, 63}},
        {{65536, 255}, {32768, 1}, {4096, 8}},
        {{262144, 63}, {229376, 1}, {4096, 8}},
        {{65536, 256}},
        {{262144, 64}},
        {{65536, 256}},  // 6 and 7 are not valid configurations; the chip still erases 64 KiB
        {{65536, 256}},
    };
    return kLayouts[index & 7];
}

// The address follows the opcode with its highest byte first. The caller must have checked that tx
// holds at least 5 bytes.
std::uint32_t Address4(std::span<const std::uint8_t> tx) {
    return (std::uint32_t{tx[1]} << 24) | (std::uint32_t{tx[2]} << 16) | (std::uint32_t{tx[3]} << 8) | tx[4];
}

}  // namespace

FlashS25fs128s::FlashS25fs128s() { SetLayout(4); }

// Spreads the index over two registers: bit 1 goes to bit 3 of the first, bit 2 to bit 1 of the
// second and bit 0 to bit 3 of the second. Index 5 gives 0x00 and 0x0A there, with other bits
// kept. The memory contents stay as they are.
void FlashS25fs128s::SetLayout(unsigned index) {
    std::lock_guard lock(mu_);
    std::uint8_t a = registers_[kConfigA] & ~0x08;
    std::uint8_t b = registers_[kConfigB] & ~0x0A;
    if (index & 2) a |= 0x08;
    if (index & 4) b |= 0x02;
    if (index & 1) b |= 0x08;
    registers_[kConfigA] = a;
    registers_[kConfigB] = b;
}

unsigned FlashS25fs128s::Layout() const {
    std::lock_guard lock(mu_);
    const std::uint8_t a = registers_.count(kConfigA) ? registers_.at(kConfigA) : 0;
    const std::uint8_t b = registers_.count(kConfigB) ? registers_.at(kConfigB) : 0;
    // Reverses SetLayout: with 0x00 and 0x0A in the registers this is 0 + 4 + 1 = 5. SectorLocked
    // repeats the same formula, so the three must change together.
    return 2u * ((a >> 3) & 1) + 4u * ((b >> 1) & 1) + ((b >> 3) & 1);
}

std::uint8_t FlashS25fs128s::Register(std::uint32_t address) const {
    std::lock_guard lock(mu_);
    // Address 0 is the live status byte, which is kept outside registers_.
    if (address == 0) return status_;
    auto it = registers_.find(address);
    return it == registers_.end() ? 0 : it->second;
}

void FlashS25fs128s::SetBusyPolls(int polls) {
    std::lock_guard lock(mu_);
    busy_polls_ = std::max(0, polls);
}

void FlashS25fs128s::FailNextErase() {
    std::lock_guard lock(mu_);
    fail_erase_ = true;
}

void FlashS25fs128s::FailNextProgram() {
    std::lock_guard lock(mu_);
    fail_program_ = true;
}

// Call with mu_ held and after any error bit is set. An error keeps the chip busy until opcode
// 0x30, whatever the poll count; without one, a poll count of 0 ends the operation at once unless
// busy_forever_ is set.
void FlashS25fs128s::StartBusyLocked() {
    status_ |= kWip;
    busy_left_ = busy_polls_;
    if (busy_left_ == 0 && !(status_ & (kEErr | kPErr)) && !busy_forever_) status_ &= ~kWip;
}

void FlashS25fs128s::EnsureMemoryLocked() {
    // The array is allocated on the first change; until then an empty vector stands for a fully
    // erased chip, and the readers answer 0xFF.
    if (memory_.empty()) memory_.assign(kSize, 0xFF);
}

std::vector<std::uint8_t> FlashS25fs128s::Read(std::size_t address, std::size_t length) const {
    std::lock_guard lock(mu_);
    if (address + length > kSize) throw std::out_of_range("Flash back-door read past the end");
    if (memory_.empty()) return std::vector<std::uint8_t>(length, 0xFF);
    return {memory_.begin() + static_cast<std::ptrdiff_t>(address),
            memory_.begin() + static_cast<std::ptrdiff_t>(address + length)};
}

void FlashS25fs128s::Write(std::size_t address, std::span<const std::uint8_t> data) {
    std::lock_guard lock(mu_);
    if (address + data.size() > kSize) throw std::out_of_range("Flash back-door write past the end");
    EnsureMemoryLocked();
    std::copy(data.begin(), data.end(), memory_.begin() + static_cast<std::ptrdiff_t>(address));
}

void FlashS25fs128s::SetBusyForever(bool forever) {
    std::lock_guard lock(mu_);
    busy_forever_ = forever;
}

void FlashS25fs128s::SetWriteEnableLatches(bool latches) {
    std::lock_guard lock(mu_);
    write_enable_latches_ = latches;
}

int FlashS25fs128s::Erases() const {
    std::lock_guard lock(mu_);
    return erases_;
}

int FlashS25fs128s::Programs() const {
    std::lock_guard lock(mu_);
    return programs_;
}

std::vector<std::uint8_t> FlashS25fs128s::Opcodes() const {
    std::lock_guard lock(mu_);
    return opcodes_;
}

// Returns the start and size of the sector holding the address. In layout 0, address 0x9000 lies
// past the eight 4 KiB sectors, which end at 0x8000, so the result is the 32 KiB sector at 0x8000.
// The caller must hold mu_.
std::pair<std::uint32_t, std::uint32_t> FlashS25fs128s::SectorLocked(std::uint32_t address) const {
    const std::uint8_t a = registers_.count(kConfigA) ? registers_.at(kConfigA) : 0;
    const std::uint8_t b = registers_.count(kConfigB) ? registers_.at(kConfigB) : 0;
    const unsigned index = 2u * ((a >> 3) & 1) + 4u * ((b >> 1) & 1) + ((b >> 3) & 1);
    std::uint32_t start = 0;
    for (const Region& region : LayoutOf(index)) {
        const std::uint32_t end = start + region.size * region.count;
        if (address < end) return {start + (address - start) / region.size * region.size, region.size};
        start = end;
    }
    return {address & ~0xFFFFu, 0x10000};
}

void FlashS25fs128s::Transfer(std::span<const std::uint8_t> tx, std::span<std::uint8_t> rx) {
    // Bytes that no case fills read as 0xFF, which is also what a command ignored while busy
    // returns.
    std::fill(rx.begin(), rx.end(), 0xFF);
    if (tx.empty()) return;
    std::lock_guard lock(mu_);
    const std::uint8_t opcode = tx[0];
    // Logged before any check, so Opcodes also lists commands that are then ignored.
    opcodes_.push_back(opcode);
    const bool busy = (status_ & kWip) != 0;
    switch (opcode) {
    case 0x05:  // status register 1, repeated for every byte clocked
        for (std::size_t i = 1; i < rx.size(); ++i) {
            rx[i] = status_;
            // The byte is sampled before the count drops, so 2 busy polls show two busy bytes and
            // then a ready one. Testing for <= 0 also ends the busy state when busy_forever_ is
            // switched off with the count already at 0.
            if ((status_ & kWip) && !(status_ & (kEErr | kPErr)) && !busy_forever_ && --busy_left_ <= 0)
                status_ &= ~kWip;
        }
        break;
    case 0x65:  // read any register: 3 address bytes, 1 dummy
        if (tx.size() >= 6) {
            const std::uint32_t address = (std::uint32_t{tx[1]} << 16) | (std::uint32_t{tx[2]} << 8) | tx[3];
            // The register address does not advance; longer reads repeat the same register.
            for (std::size_t i = 5; i < rx.size(); ++i) {
                auto it = registers_.find(address);
                rx[i] = address == 0 ? status_ : it == registers_.end() ? 0 : it->second;
            }
        }
        break;
    case 0x06:
        if (!busy && write_enable_latches_) status_ |= kWel;
        break;
    case 0x04:
        if (!busy) status_ &= ~kWel;
        break;
    case 0x30:  // also ends the busy state an error left
        if (status_ & (kEErr | kPErr)) status_ &= ~(kEErr | kPErr | kWip);
        break;
    case 0x0C:  // fast read: 4 address bytes, 1 dummy
        if (tx.size() >= 6 && !busy) {
            std::uint32_t address = Address4(tx) % kSize;
            for (std::size_t i = 6; i < rx.size(); ++i) {
                rx[i] = memory_.empty() ? 0xFF : memory_[address];
                address = (address + 1) % kSize;
            }
        }
        break;
    case 0x12: {  // page program
        if (tx.size() < 5 || busy || !(status_ & kWel)) break;
        // Each program uses up the write enable latch, so another 0x06 is needed before the next
        // one. A simulated failure uses it up and is counted as well.
        status_ &= ~(kEErr | kPErr | kWel);
        ++programs_;
        if (fail_program_) {
            fail_program_ = false;
            status_ |= kPErr;
        } else {
            EnsureMemoryLocked();
            const std::uint32_t address = Address4(tx) % kSize;
            const std::uint32_t page = address & ~static_cast<std::uint32_t>(kProgramPage - 1);
            // Data wraps within the 256-byte page: three bytes programmed at 0x1FE land at 0x1FE,
            // 0x1FF and 0x100.
            std::uint32_t offset = address & (kProgramPage - 1);
            for (std::size_t i = 5; i < tx.size(); ++i) {
                memory_[page + offset] &= tx[i];  // NOR flash: programming only clears bits
                offset = (offset + 1) & (kProgramPage - 1);
            }
        }
        // Has to follow the error bits set above, since they decide whether the busy state can end
        // by polling.
        StartBusyLocked();
        break;
    }
    case 0xDC:
    case 0x21: {
        if (tx.size() < 5 || busy || !(status_ & kWel)) break;
        status_ &= ~(kEErr | kPErr | kWel);
        ++erases_;
        const std::uint32_t address = Address4(tx) % kSize;
        auto [first, size] = SectorLocked(address);
        if (opcode == 0x21) {
            // Opcode 0x21 works only where the layout has 4 KiB sectors; elsewhere it takes the
            // same failure path as FailNextErase, and the memory stays unchanged.
            if (size != kSmallSector) fail_erase_ = true;
            first = address & ~(kSmallSector - 1);
            size = kSmallSector;
        }
        if (fail_erase_) {
            fail_erase_ = false;
            status_ |= kEErr;
        } else {
            EnsureMemoryLocked();
            // The address may point anywhere in the sector, since first is already rounded down to
            // its start.
            std::fill_n(memory_.begin() + first, size, 0xFF);
        }
        StartBusyLocked();
        break;
    }
    default:
        break;
    }
}

}  // namespace vexo_emu

// 24CS512 serial EEPROM on the I2C bus.
#include <algorithm>
#include <stdexcept>

#include "vexo_emu/peripherals.hpp"

namespace vexo_emu {
namespace {

constexpr std::uint16_t kSecurityFirst = 0x800;
constexpr std::uint16_t kSecurityWritable = 0x880;
constexpr std::uint16_t kSecurityLast = 0x8FF;
constexpr std::uint32_t kNakAddress = 0;  // the chip does not acknowledge its address
constexpr std::uint32_t kNakData = 8;     // the chip refuses a data byte

}  // namespace

// The three select bits land in bits 1 to 3 of both address bytes, and bit 0 stays clear for the
// read flag. With select 3 the memory answers at 0xA6 and the security register at 0xB6.
Eeprom24cs512::Eeprom24cs512(std::uint8_t select)
    : memory_address_(static_cast<std::uint8_t>(0xA0 | ((select << 1) & 0x0E))),
      security_address_(static_cast<std::uint8_t>(0xB0 | ((select << 1) & 0x0E))),
      memory_(kSize, 0xFF) {
    // Factory half: a recognisable pattern standing for the chip's serial number and data.
    for (std::size_t i = 0; i < 128; ++i) security_[i] = static_cast<std::uint8_t>(0x5A ^ i);
    // The upper half starts erased; it is the half that Transfer lets the bus write.
    std::fill(security_.begin() + 128, security_.end(), 0xFF);
}

std::vector<std::uint8_t> Eeprom24cs512::Read(std::size_t address, std::size_t length) const {
    std::lock_guard lock(mu_);
    if (address + length > kSize) throw std::out_of_range("EEPROM back-door read past the end");
    return {memory_.begin() + static_cast<std::ptrdiff_t>(address),
            memory_.begin() + static_cast<std::ptrdiff_t>(address + length)};
}

// The back door goes straight to the array: no page wrap, no busy period, no page write counted,
// and pointer_ stays where it was.
void Eeprom24cs512::Write(std::size_t address, std::span<const std::uint8_t> data) {
    std::lock_guard lock(mu_);
    if (address + data.size() > kSize) throw std::out_of_range("EEPROM back-door write past the end");
    std::copy(data.begin(), data.end(), memory_.begin() + static_cast<std::ptrdiff_t>(address));
}

std::vector<std::uint8_t> Eeprom24cs512::SecurityRegister() const {
    std::lock_guard lock(mu_);
    return {security_.begin(), security_.end()};
}

// Offsets below 128 are accepted too, so this can change the factory half, which a bus write
// cannot.
void Eeprom24cs512::SetSecurityRegister(std::size_t offset, std::span<const std::uint8_t> data) {
    std::lock_guard lock(mu_);
    if (offset + data.size() > security_.size()) throw std::out_of_range("Security register write past the end");
    std::copy(data.begin(), data.end(), security_.begin() + static_cast<std::ptrdiff_t>(offset));
}

void Eeprom24cs512::SetBusyPolls(int polls) {
    std::lock_guard lock(mu_);
    busy_polls_ = std::max(0, polls);
}

void Eeprom24cs512::SetWriteCycle(std::chrono::microseconds duration) {
    std::lock_guard lock(mu_);
    // Takes effect with the next bus write, because Transfer computes the busy deadline when a
    // write ends.
    write_cycle_ = duration;
}

int Eeprom24cs512::PageWrites() const {
    std::lock_guard lock(mu_);
    return page_writes_;
}

int Eeprom24cs512::BusyNaks() const {
    std::lock_guard lock(mu_);
    return busy_naks_;
}

bool Eeprom24cs512::Answers(std::uint8_t address_byte) const {
    // Bit 0 is the read flag, so the read and write forms of an address both match. The busy state
    // is left to Transfer.
    const auto a = static_cast<std::uint8_t>(address_byte & 0xFE);
    return a == memory_address_ || a == security_address_;
}

I2cResult Eeprom24cs512::Transfer(std::uint8_t address_byte, std::uint16_t sub_address, unsigned sub_length,
                                  std::span<const std::uint8_t> write, std::size_t read_length) {
    std::lock_guard lock(mu_);
    // The chip stays busy until both the poll count and the write cycle have run out. With 2 busy
    // polls and a zero cycle, two transfers are refused and the third goes through.
    if (busy_left_ > 0 || std::chrono::steady_clock::now() < busy_until_) {
        if (busy_left_ > 0) --busy_left_;
        ++busy_naks_;
        return {false, kNakAddress, {}};
    }
    const bool read = (address_byte & 1) != 0;
    const bool security = (address_byte & 0xFE) == security_address_;
    // The chip takes two address bytes; fewer leave its address pointer where it was.
    if (sub_length == 2) pointer_ = sub_address;
    if (sub_length == 1) return {false, kNakData, {}};

    if (!security) {
        if (read) {
            I2cResult result;
            result.data.resize(read_length);
            for (std::uint8_t& b : result.data) {
                // The pointer moves with each byte read, so a later read with no address bytes
                // continues where this one ended.
                b = memory_[pointer_];
                pointer_ = static_cast<std::uint16_t>(pointer_ + 1);  // wraps at 64 KiB
            }
            return result;
        }
        if (write.empty()) return {};  // poll or address set
        const std::uint16_t page = pointer_ & ~static_cast<std::uint16_t>(kPage - 1);
        // The offset wraps inside the page, so bytes past its end overwrite the page's start
        // instead of reaching the next page. The mask works only while kPage is a power of two.
        std::uint16_t offset = pointer_ & (kPage - 1);
        for (std::uint8_t b : write) {
            memory_[page + offset] = b;
            offset = static_cast<std::uint16_t>((offset + 1) & (kPage - 1));
        }
        ++page_writes_;
        // Both busy conditions are armed after the data is stored, so the write that starts a
        // cycle is itself acknowledged.
        busy_left_ = busy_polls_;
        busy_until_ = std::chrono::steady_clock::now() + write_cycle_;
        return {};
    }

    // The security register shares pointer_ with the main memory, so an address left there by a
    // memory access is checked here as well.
    if (pointer_ < kSecurityFirst || pointer_ > kSecurityLast) return {false, kNakData, {}};
    if (read) {
        I2cResult result;
        result.data.resize(read_length);
        // Works on a local offset and leaves pointer_ alone. From 0x8FE, three bytes come from
        // offsets 0xFE, 0xFF and 0x00.
        std::uint16_t offset = pointer_ - kSecurityFirst;
        for (std::uint8_t& b : result.data) {
            b = security_[offset];
            offset = static_cast<std::uint16_t>((offset + 1) & 0xFF);
        }
        return result;
    }
    if (write.empty()) return {};
    // The factory half can be read but not written; nothing is stored and no busy period starts.
    if (pointer_ < kSecurityWritable) return {false, kNakData, {}};
    std::uint16_t offset = pointer_ & (kPage - 1);
    for (std::uint8_t b : write) {
        security_[128 + offset] = b;
        offset = static_cast<std::uint16_t>((offset + 1) & (kPage - 1));
    }
    ++page_writes_;
    busy_left_ = busy_polls_;
    busy_until_ = std::chrono::steady_clock::now() + write_cycle_;
    return {};
}

}  // namespace vexo_emu

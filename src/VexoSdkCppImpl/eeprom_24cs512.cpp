#include "vexo_impl/eeprom_24cs512.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "cyrequests/errors.hpp"
#include "vexo_impl/memory_range.hpp"

namespace vexo_impl {
namespace {

using peripherals::i2c_interface::Address;
using peripherals::i2c_interface::BusNumber;
using peripherals::i2c_interface::ITransfer;

constexpr std::uint8_t kMemoryWrite = 0xA0;
constexpr std::uint8_t kSecurityWrite = 0xB0;
constexpr std::uint8_t kReadFlag = 0x01;
constexpr unsigned kPage = eeprom_24cs512::memory_impl::PageSize;
constexpr unsigned kSecurityHalf = 128;
constexpr std::uint32_t kReadOnlyFirst = eeprom_24cs512::security_register_impl::ReadOnlyAddressMin;
constexpr std::uint32_t kWritableFirst = eeprom_24cs512::security_register_impl::UserProgrammableAddressMin;
constexpr std::uint32_t kSecurityEnd = eeprom_24cs512::security_register_impl::UserProgrammableAddressMax + 1;
// The data sheet's maximum write-cycle time is 5 ms; the rest is room for a slow link. Polling
// ends only with a poll that started after this deadline, so a write cycle is never cut short.
constexpr std::chrono::milliseconds kWriteCycleLimit{100};
// I2C codes up to 7: the slave did not acknowledge a preamble byte (its address), which is how
// the chip answers during its write cycle.
constexpr int kLastPreambleNak = 7;

Address AddressByte(std::uint8_t base, std::uint16_t select, bool read) {
    return static_cast<Address>(base | select | (read ? kReadFlag : 0));
}

// One transfer with a two-byte sub-address, high byte first.
void Transfer(ITransfer& transfer, BusNumber bus, Address address, std::uint32_t sub_address, unsigned char* data,
              unsigned length) {
    std::array<unsigned char, 2> sub{static_cast<unsigned char>(sub_address >> 8),
                                     static_cast<unsigned char>(sub_address & 0xFF)};
    transfer.Transfer(bus, address, sub.data(), 2, data, length);
}

// Acknowledge polling after a write: the chip acknowledges its address again once its write
// cycle is over. Only its not-acknowledge means "still busy"; any other failure (a transport
// error, an unplugged device) is no answer about the chip and goes on at once.
void AwaitWriteCycle(ITransfer& transfer, BusNumber bus, Address write_address) {
    const auto deadline = std::chrono::steady_clock::now() + kWriteCycleLimit;
    for (;;) {
        const bool past_deadline = std::chrono::steady_clock::now() >= deadline;
        try {
            transfer.Transfer(bus, write_address, nullptr, 0, nullptr, 0);
            return;
        } catch (const cyrequests::I2cError& e) {
            if (e.Code() > kLastPreambleNak) throw;
            if (past_deadline) throw std::runtime_error("Failed to program EEPROM");
        }
    }
}

void CheckRegion(int region) {
    if (region != 0) throw std::out_of_range("Unexpected region");
}

std::pair<std::uint32_t, std::uint32_t> SectorRange(std::uint32_t first, int sector, int count) {
    if (static_cast<unsigned>(sector) >= static_cast<unsigned>(count)) throw std::out_of_range("Unexpected sector");
    const std::uint32_t start = first + static_cast<std::uint32_t>(sector) * kPage;
    return {start, start + kPage - 1};
}

}  // namespace

// ---- driver ----

eeprom_24cs512::eeprom_24cs512(ITransfer& transfer, BusNumber bus, unsigned char select)
    : chip_mutex_(std::make_unique<std::mutex>()),
      memory_(std::make_unique<memory_impl>(transfer, bus, select, *chip_mutex_)),
      security_(std::make_unique<security_register_impl>(transfer, bus, select, *chip_mutex_)) {}

eeprom_24cs512::~eeprom_24cs512() = default;
eeprom_24cs512::eeprom_24cs512(eeprom_24cs512&& other) noexcept = default;

eeprom_24cs512& eeprom_24cs512::operator=(eeprom_24cs512&& other) noexcept {
    swap(*this, other);
    return *this;
}

void swap(eeprom_24cs512& a, eeprom_24cs512& b) noexcept {
    using std::swap;
    swap(a.chip_mutex_, b.chip_mutex_);
    swap(a.memory_, b.memory_);
    swap(a.security_, b.security_);
}

vexo_sdkcpp::IFlashRegions& eeprom_24cs512::GetMemoryRegions() const { return *memory_; }
vexo_sdkcpp::IMemoryReader& eeprom_24cs512::GetMemoryReader() { return *memory_; }
vexo_sdkcpp::IMemoryWriter& eeprom_24cs512::GetMemoryWriter() { return *memory_; }
vexo_sdkcpp::IFlashRegions& eeprom_24cs512::GetSecurityRegisterRegions() const { return *security_; }
vexo_sdkcpp::IMemoryReader& eeprom_24cs512::GetSecurityRegisterReader() { return *security_; }
vexo_sdkcpp::IMemoryWriter& eeprom_24cs512::GetSecurityRegisterWriter() { return *security_; }

// ---- memory array ----


int eeprom_24cs512::memory_impl::GetRegionCount() { return 1; }

int eeprom_24cs512::memory_impl::GetSectorCount(int region) {
    CheckRegion(region);
    return SectorCount;
}

int eeprom_24cs512::memory_impl::GetSectorSize(int region) {
    CheckRegion(region);
    return static_cast<int>(kPage);
}

std::pair<std::uint32_t, std::uint32_t> eeprom_24cs512::memory_impl::GetSectorAddressRange(int sector) {
    return SectorRange(0, sector, SectorCount);
}

std::size_t eeprom_24cs512::memory_impl::ReadMemory(std::uint32_t address, void* data, std::size_t length) {
    if (!RangeWithin(address, length, 0, Size)) throw std::out_of_range("Read exceeds 512 Kbit EEPROM address range");
    std::lock_guard lock(chip_mutex_);
    auto* out = static_cast<unsigned char*>(data);
    // Reads need no page alignment: the chip's address pointer runs on across pages.
    for (std::size_t done = 0; done < length;) {
        const auto piece = static_cast<unsigned>(std::min<std::size_t>(kPage, length - done));
        Transfer(transfer_, bus_, AddressByte(kMemoryWrite, select_, true), address + static_cast<std::uint32_t>(done),
                 out + done, piece);
        done += piece;
    }
    return length;
}

std::size_t eeprom_24cs512::memory_impl::ProgramMemory(std::uint32_t address, const void* data, std::size_t length) {
    if (!RangeWithin(address, length, 0, Size)) throw std::out_of_range("Write exceeds 512 Kbit EEPROM address range");
    if (address % kPage != 0) throw std::out_of_range("Write starting address must be page aligned");
    std::lock_guard lock(chip_mutex_);
    const auto* in = static_cast<const unsigned char*>(data);
    const Address write_address = AddressByte(kMemoryWrite, select_, false);
    std::array<unsigned char, kPage> page{};
    for (std::size_t done = 0; done < length;) {
        const auto piece = static_cast<unsigned>(std::min<std::size_t>(kPage, length - done));
        std::memcpy(page.data(), in + done, piece);
        Transfer(transfer_, bus_, write_address, address + static_cast<std::uint32_t>(done), page.data(), piece);
        AwaitWriteCycle(transfer_, bus_, write_address);
        done += piece;
    }
    return length;
}

// ---- security register ----


int eeprom_24cs512::security_register_impl::GetRegionCount() { return 1; }

int eeprom_24cs512::security_register_impl::GetSectorCount(int region) {
    CheckRegion(region);
    return 2;
}

int eeprom_24cs512::security_register_impl::GetSectorSize(int region) {
    CheckRegion(region);
    return static_cast<int>(kSecurityHalf);
}

std::pair<std::uint32_t, std::uint32_t> eeprom_24cs512::security_register_impl::GetSectorAddressRange(int sector) {
    return SectorRange(kReadOnlyFirst, sector, 2);
}

std::size_t eeprom_24cs512::security_register_impl::ReadMemory(std::uint32_t address, void* data,
                                                               std::size_t length) {
    // Each half is one page: a read may not cross from one into the other.
    std::uint32_t half_first = 0;
    if (RangeWithin(address, length, kReadOnlyFirst, kWritableFirst))
        half_first = kReadOnlyFirst;
    else if (RangeWithin(address, length, kWritableFirst, kSecurityEnd))
        half_first = kWritableFirst;
    else
        throw std::out_of_range("Read exceeds page boundary of 2 Kbit security register");
    if (length == 0) return 0;
    std::lock_guard lock(chip_mutex_);
    Transfer(transfer_, bus_, AddressByte(kSecurityWrite, select_, true), half_first + (address - half_first) % kPage,
             static_cast<unsigned char*>(data), static_cast<unsigned>(length));
    return length;
}

std::size_t eeprom_24cs512::security_register_impl::ProgramMemory(std::uint32_t address, const void* data,
                                                                  std::size_t length) {
    if (address < kWritableFirst && RangeWithin(address, length, kReadOnlyFirst, kWritableFirst))
        throw std::out_of_range("Write forbidden to read-only address");
    if (!RangeWithin(address, length, kWritableFirst, kSecurityEnd))
        throw std::out_of_range("Write exceeds page boundary of 2 Kbit security register");
    if (length == 0) return 0;
    std::lock_guard lock(chip_mutex_);
    std::array<unsigned char, kSecurityHalf> page{};
    std::memcpy(page.data(), data, length);
    const Address write_address = AddressByte(kSecurityWrite, select_, false);
    Transfer(transfer_, bus_, write_address, kWritableFirst + (address - kWritableFirst) % kPage, page.data(),
             static_cast<unsigned>(length));
    // Whatever follows (a read-back, a memory write) would not be acknowledged within the
    // write cycle, so the write is not done until the chip answers again.
    AwaitWriteCycle(transfer_, bus_, write_address);
    return length;
}

}  // namespace vexo_impl

// The 24CS512 serial EEPROM on the controller's I2C bus: 64 KiB of memory in 128-byte pages,
// and a 256-byte security register whose first half is factory-programmed (read-only) and
// whose second half can be written. Each area is one non-volatile memory of the flash
// interfaces.
//
// One mutex per chip is held over every whole operation of either area: a multi-page program
// and the write cycle it ends with are never interleaved with another thread's access to the
// same chip, which the chip would not acknowledge.
#pragma once

#include <memory>
#include <mutex>

#include "peripherals/i2c_interface.hpp"
#include "vexo_sdkcpp/configuration.hpp"

namespace vexo_impl {

class eeprom_24cs512 {
public:
    class chip_access;
    class memory_impl;
    class security_register_impl;

    // `select` is the chip's A2..A0 strapping (0 to 7).
    eeprom_24cs512(peripherals::i2c_interface::ITransfer& transfer, peripherals::i2c_interface::BusNumber bus,
                   unsigned char select);
    ~eeprom_24cs512();
    eeprom_24cs512(eeprom_24cs512&& other) noexcept;
    eeprom_24cs512& operator=(eeprom_24cs512&& other) noexcept;
    eeprom_24cs512(const eeprom_24cs512&) = delete;
    eeprom_24cs512& operator=(const eeprom_24cs512&) = delete;
    friend void swap(eeprom_24cs512& a, eeprom_24cs512& b) noexcept;

    // The references stay valid as long as the driver lives (and move with it).
    vexo_sdkcpp::IFlashRegions& GetMemoryRegions() const;
    vexo_sdkcpp::IMemoryReader& GetMemoryReader();
    vexo_sdkcpp::IMemoryWriter& GetMemoryWriter();
    vexo_sdkcpp::IFlashRegions& GetSecurityRegisterRegions() const;
    vexo_sdkcpp::IMemoryReader& GetSecurityRegisterReader();
    vexo_sdkcpp::IMemoryWriter& GetSecurityRegisterWriter();

private:
    std::unique_ptr<std::mutex> chip_mutex_;  // guards the chip across both areas' operations
    std::unique_ptr<memory_impl> memory_;
    std::unique_ptr<security_register_impl> security_;
};

// The chip as both areas reach it.
class eeprom_24cs512::chip_access {
public:
    chip_access(peripherals::i2c_interface::ITransfer& transfer, peripherals::i2c_interface::BusNumber bus,
                unsigned char select, std::mutex& chip_mutex)
        : transfer_(transfer), bus_(bus), select_(static_cast<std::uint16_t>((select * 2) & 0x0E)),
          chip_mutex_(chip_mutex) {}

protected:
    peripherals::i2c_interface::ITransfer& transfer_;
    peripherals::i2c_interface::BusNumber bus_;
    std::uint16_t select_;  // A2..A0 in bits 1-3 of the device address byte
    std::mutex& chip_mutex_;
};

class eeprom_24cs512::memory_impl final : public vexo_sdkcpp::IFlashRegions,
                                          public vexo_sdkcpp::IMemoryReader,
                                          public vexo_sdkcpp::IMemoryWriter,
                                          private chip_access {
public:
    static constexpr unsigned Size = 0x10000;
    static constexpr unsigned PageSize = 128;
    static constexpr int SectorCount = Size / PageSize;

    using chip_access::chip_access;

    int GetRegionCount() override;
    int GetSectorCount(int region) override;
    int GetSectorSize(int region) override;
    std::pair<std::uint32_t, std::uint32_t> GetSectorAddressRange(int sector) override;
    std::size_t ReadMemory(std::uint32_t address, void* data, std::size_t length) override;
    std::size_t ProgramMemory(std::uint32_t address, const void* data, std::size_t length) override;
};

class eeprom_24cs512::security_register_impl final : public vexo_sdkcpp::IFlashRegions,
                                                     public vexo_sdkcpp::IMemoryReader,
                                                     public vexo_sdkcpp::IMemoryWriter,
                                                     private chip_access {
public:
    static constexpr int ReadOnlyAddressMin = 0x800;
    static constexpr int ReadOnlyAddressMax = 0x87F;
    static constexpr int UserProgrammableAddressMin = 0x880;
    static constexpr int UserProgrammableAddressMax = 0x8FF;

    using chip_access::chip_access;

    int GetRegionCount() override;
    int GetSectorCount(int region) override;
    int GetSectorSize(int region) override;
    std::pair<std::uint32_t, std::uint32_t> GetSectorAddressRange(int sector) override;
    std::size_t ReadMemory(std::uint32_t address, void* data, std::size_t length) override;
    std::size_t ProgramMemory(std::uint32_t address, const void* data, std::size_t length) override;
};

}  // namespace vexo_impl

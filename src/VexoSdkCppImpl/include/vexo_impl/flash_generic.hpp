// A flash whose protocol the controller firmware speaks: the driver only names the firmware's
// commands FLASH_INIT, FLASH_INFO, FLASH_BLK_CFG, FLASH_READ, FLASH_ERASE and FLASH_WRITE,
// each with the flash's index appended ("FLASH_READ0"), and presents the flash as one
// non-volatile memory of the flash interfaces. Its sector layout comes from the FLASH_INFO
// reply, read on first need and kept for the driver's life.
//
// One mutex per flash is held over every whole operation: a block configuration and the read,
// erase or write it configures must not be separated by another thread's, and the layout is
// filled lazily.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vexo_sdkcpp/configuration.hpp"
#include "vexo_usbdev/generic_items.hpp"

namespace vexo_impl {

class flash_generic {
public:
    class Regions;
    class Reader;
    class Writer;

    flash_generic(vexo_usbdev::IGenericCommandItems& commands, unsigned char index);
    ~flash_generic();
    flash_generic(const flash_generic&) = delete;
    flash_generic& operator=(const flash_generic&) = delete;

    // No effect: the firmware prepares the flash on FLASH_INIT, sent with the first layout query.
    void Initialize();
    // Built on the first call (FLASH_INIT, then FLASH_INFO); the reference stays valid as long as
    // the driver lives.
    Regions& GetRegions();
    vexo_sdkcpp::IMemoryReader& GetReader();
    vexo_sdkcpp::IMemoryWriter& GetWriter();

    // What the reader and writer share with the driver.
    struct Shared {
        vexo_usbdev::IGenericCommandItems& commands;
        unsigned char index;
        std::mutex mutex;  // guards `regions` and the firmware's block configuration
        std::unique_ptr<Regions> regions;

        // Needs `mutex`.
        Regions& RegionsLocked();
    };

private:
    std::unique_ptr<Shared> shared_;
    std::unique_ptr<Reader> reader_;
    std::unique_ptr<Writer> writer_;
};

// "FLASH_READ" and 0 give "FLASH_READ0".
std::string MakeCommandName(std::string_view base, unsigned char index);

class flash_generic::Regions : public vexo_sdkcpp::IFlashRegions {
public:
    struct Region {
        std::uint32_t start;
        std::uint32_t sector_size;
        std::uint16_t sector_count;
    };
    // Size of the FLASH_INFO reply.
    static constexpr std::size_t InfoSize = 1024;

    // Parses a FLASH_INFO reply: the flash's name up to its first zero byte, a 32-bit and a
    // 16-bit value, then 6-byte entries {sector size (32-bit), sector count (16-bit)}, all
    // little-endian, up to the first entry with a zero size or count. Throws std::runtime_error
    // for a layout that reaches beyond the 32-bit address range or a sector size that is not
    // an int.
    explicit Regions(std::span<const unsigned char> reply);

    int GetRegionCount() override;
    int GetSectorCount(int region) override;
    int GetSectorSize(int region) override;
    std::pair<std::uint32_t, std::uint32_t> GetSectorAddressRange(int sector) override;
    virtual ~Regions() = default;

    const std::string& Name() const { return name_; }
    std::uint32_t InfoValue32() const { return value32_; }
    std::uint16_t InfoValue16() const { return value16_; }
    const std::vector<Region>& List() const { return regions_; }
    // One past the last address of the last region.
    std::uint64_t End() const;

private:
    std::string name_;
    std::uint32_t value32_ = 0;
    std::uint16_t value16_ = 0;
    std::vector<Region> regions_;
};

class flash_generic::Reader final : public vexo_sdkcpp::IMemoryReader {
public:
    explicit Reader(Shared& shared) : shared_(shared) {}
    std::size_t ReadMemory(std::uint32_t address, void* data, std::size_t length) override;

private:
    Shared& shared_;
};

class flash_generic::Writer final : public vexo_sdkcpp::IMemoryWriter {
public:
    explicit Writer(Shared& shared) : shared_(shared) {}
    // Erases the sector at `address` and programs it: the range must start at a sector of the
    // layout and end within it, since NOR flash can only clear bits that were not erased.
    std::size_t ProgramMemory(std::uint32_t address, const void* data, std::size_t length) override;

private:
    Shared& shared_;
};

}  // namespace vexo_impl

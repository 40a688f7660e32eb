// Detector configuration, pixel mask, non-volatile memories, build revisions and the AXI,
// I2C and SPI buses of the opened device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "vexo_sdkcpp/service_base.hpp"

namespace vexo_sdkcpp {

class IConfigurationManager : public virtual IServiceBase {
public:
    // `type` selects the reader ("xml", "yml", ...); `content` is the whole document.
    virtual void LoadConfigurationContent(std::string_view type, std::string_view content) = 0;
    // Writes a per-pixel configuration matrix and hands the read-back values to `on_result`
    // once, on the calling thread, before returning.
    virtual void LoadConfigurationMatrix(
        const char* matrix, unsigned long long size,
        std::function<void(const int* values, unsigned long long count)> on_result) = 0;
    // (width, height)
    virtual std::pair<std::size_t, std::size_t> GetPixelMaskSize() = 0;
    virtual void SetPixelMask(std::span<const uint8_t> mask) = 0;
    // One byte per pixel.
    virtual std::vector<uint8_t> GetPixelMask() = 0;

protected:
    ~IConfigurationManager() = default;
};

// Sector layout of one memory. Regions are runs of sectors of one size; sectors are
// numbered across all regions.
class IFlashRegions {
public:
    virtual int GetRegionCount() = 0;
    virtual int GetSectorCount(int region) = 0;
    virtual int GetSectorSize(int region) = 0;
    // (first, last) address of the sector, inclusive.
    virtual std::pair<uint32_t, uint32_t> GetSectorAddressRange(int sector) = 0;

protected:
    ~IFlashRegions() = default;
};

class IMemoryReader {
public:
    // Returns the bytes read.
    virtual std::size_t ReadMemory(uint32_t address, void* data, std::size_t length) = 0;

protected:
    ~IMemoryReader() = default;
};

class IMemoryWriter {
public:
    // Returns the bytes programmed.
    virtual std::size_t ProgramMemory(uint32_t address, const void* data, std::size_t length) = 0;

protected:
    ~IMemoryWriter() = default;
};

// The memory objects it hands out belong to the board model and live as long as it.
class IFlashManager : public virtual IServiceBase {
public:
    virtual int GetFlashCount() const = 0;
    virtual std::string_view GetFlashId(int index) const = 0;
    virtual std::string_view GetFlashOrderPartNr(std::string_view flash) const = 0;
    virtual IFlashRegions& GetFlashRegions(std::string_view flash) const = 0;
    virtual IMemoryReader& GetFlashMemoryReader(std::string_view flash) = 0;
    virtual IMemoryWriter& GetFlashMemoryProgrammer(std::string_view flash) = 0;

protected:
    ~IFlashManager() = default;
};

class IBuildRevManager : public virtual IServiceBase {
public:
    virtual int GetBuildRevCount() const = 0;
    virtual std::string_view GetBuildRevId(int index) const = 0;
    virtual std::string_view GetBuildRevString(std::string_view id) = 0;

protected:
    ~IBuildRevManager() = default;
};

// Both return the AXI bus response: 0 OKAY, 1 EXOKAY, 2 SLVERR, 3 DECERR. A read writes
// `value` only with response 0.
class IAxiTransfer : public virtual IServiceBase {
public:
    virtual int AxiReadTransaction(uint32_t address, uint32_t& value) = 0;
    virtual int AxiWriteTransaction(uint32_t address, uint32_t value) = 0;

protected:
    ~IAxiTransfer() = default;
};

// Tags of the transport's I2C and SPI transfer objects; their operations are the
// transport's own.
class II2cTransfer : public virtual IServiceBase {
protected:
    ~II2cTransfer() = default;
};

class ISpiTransfer : public virtual IServiceBase {
protected:
    ~ISpiTransfer() = default;
};

}  // namespace vexo_sdkcpp

// The S25FS128S SPI NOR flash (16 MiB), spoken to byte by byte over one SPI bus and slave
// select, as one non-volatile memory of the flash interfaces. Its sector layout is one of six,
// selected by two of the chip's configuration registers, read on first need and kept for the
// driver's life.
//
// Every operation runs whole under the driver's mutex: commands are composed in one shared
// buffer, the layout is filled lazily, and an erase-then-program of one sector must not be
// interleaved with another thread's commands.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "peripherals/spi_interface.hpp"
#include "vexo_impl/s25fs_s.hpp"
#include "vexo_sdkcpp/configuration.hpp"

namespace vexo_impl {

class flash_s25fs128s {
public:
    class impl;

    flash_s25fs128s(peripherals::spi_interface::ITransfer& transfer, peripherals::spi_interface::BusNumber bus,
                    peripherals::spi_interface::SlaveSelect slave);
    ~flash_s25fs128s();
    flash_s25fs128s(flash_s25fs128s&& other) noexcept;
    flash_s25fs128s& operator=(flash_s25fs128s&& other) noexcept;
    flash_s25fs128s(const flash_s25fs128s&) = delete;
    flash_s25fs128s& operator=(const flash_s25fs128s&) = delete;
    friend void swap(flash_s25fs128s& a, flash_s25fs128s& b) noexcept;

    // The references stay valid as long as the driver lives (and move with it).
    vexo_sdkcpp::IFlashRegions& GetRegions() const;
    vexo_sdkcpp::IMemoryReader& GetReader();
    vexo_sdkcpp::IMemoryWriter& GetWriter();
    // No effect: the driver speaks single-bit SPI only.
    void SetQuadIOMode();

private:
    std::unique_ptr<impl> impl_;
};

class flash_s25fs128s::impl final : public vexo_sdkcpp::IFlashRegions,
                                    public vexo_sdkcpp::IMemoryReader,
                                    public vexo_sdkcpp::IMemoryWriter,
                                    public peripherals::s25fs_s::address_mode,
                                    public peripherals::s25fs_s::buffer_provider,
                                    public peripherals::s25fs_s::latency_provider {
public:
    // A run of `count` sectors of `size` bytes.
    struct region {
        std::uint32_t size;
        std::uint32_t count;
    };
    // The largest command, a 256-byte fast read, needs 262 bytes.
    static constexpr std::size_t CommandBufferSize = 288;
    static constexpr std::uint32_t Size = 0x1000000;

    // Sector layouts by configuration index, regions in address order; each covers 16 MiB.
    static constexpr region Configuration_00h[] = {{4096, 8}, {32768, 1}, {65536, 255}};
    static constexpr region Configuration_01h[] = {{4096, 8}, {229376, 1}, {262144, 63}};
    static constexpr region Configuration_02h[] = {{65536, 255}, {32768, 1}, {4096, 8}};
    static constexpr region Configuration_03h[] = {{262144, 63}, {229376, 1}, {4096, 8}};
    static constexpr region Configuration_04h[] = {{65536, 256}};
    static constexpr region Configuration_05h[] = {{262144, 64}};

    impl(peripherals::spi_interface::ITransfer& transfer, peripherals::spi_interface::BusNumber bus,
         peripherals::spi_interface::SlaveSelect slave);

    int GetRegionCount() override;
    int GetSectorCount(int region) override;
    int GetSectorSize(int region) override;
    std::pair<std::uint32_t, std::uint32_t> GetSectorAddressRange(int sector) override;
    std::size_t ReadMemory(std::uint32_t address, void* data, std::size_t length) override;
    std::size_t ProgramMemory(std::uint32_t address, const void* data, std::size_t length) override;

    unsigned GetAddressMode() const override { return 0; }
    unsigned char* GetTxBuffer() override { return command_.get(); }
    unsigned char* GetRxBuffer() override { return command_.get(); }
    unsigned GetReadLatency() const override { return 1; }

private:
    // The layout of the chip's configuration; read once, then kept, also when it is one of the
    // two invalid indexes (6, 7), so that every later call fails the same way. Needs mutex_.
    std::span<const region> GetConfigurationLocked();

    // Command composition in the shared buffer (all need mutex_).
    void Begin(peripherals::s25fs_s::opcode op);
    void PutByte(std::uint8_t byte);
    void PutAddress(std::uint32_t address, unsigned bytes);
    void PutLatency();
    // Sends what was composed plus `data_bytes` more; the reply's data start at read_position_.
    void Exchange(std::size_t data_bytes);
    void Simple(peripherals::s25fs_s::opcode op);
    std::uint8_t ReadStatus();
    std::uint8_t ReadRegister(std::uint32_t address);
    // Polls status register 1 until the chip is idle; returns the last status. An error bit ends
    // the wait at once (the chip stays busy until it is cleared), as does the deadline.
    std::uint8_t AwaitIdle(std::chrono::milliseconds limit, const char* failure, const char* what);
    // Sets the write-enabled latch, failing with `failure` when the chip does not take it.
    std::uint8_t EnsureWriteEnabled(std::uint8_t status, const char* failure);

    const peripherals::spi_interface::BusNumber bus_;
    const peripherals::spi_interface::SlaveSelect slave_;
    peripherals::spi_interface::ITransfer& transfer_;
    const peripherals::s25fs_s::address_mode& address_mode_;
    const peripherals::s25fs_s::latency_provider& latency_;
    peripherals::s25fs_s::buffer_provider& buffers_;

    std::mutex mutex_;  // guards everything below and the chip's command sequence
    std::unique_ptr<unsigned char[]> command_;
    std::size_t write_position_ = 0;
    std::size_t read_position_ = 0;
    std::optional<unsigned> configuration_;
};

}  // namespace vexo_impl

/*
 * Operates a serial flash chip by building each command in a transmit buffer and exchanging it
 * over SPI. A command starts with Begin, gains address, latency or data bytes, and goes out
 * through Exchange, after which reply data starts at read_position_. The sector layout is chosen
 * from two configuration registers, read once and cached. The layout, read and program methods
 * hold mutex_ throughout, because they share the buffers and positions; the helpers rely on that
 * lock. Programming erases one sector and then writes it page by page, waiting for the chip after
 * each operation.
 */
#include "vexo_impl/flash_s25fs128s.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "vexo_impl/memory_range.hpp"

namespace vexo_impl {
namespace {

namespace s25 = peripherals::s25fs_s;
using region = flash_s25fs128s::impl::region;

// Register addresses for ReadRegister; bits from both together select the layout.
constexpr std::uint32_t kConfigurationA = 0x000002;
constexpr std::uint32_t kConfigurationB = 0x000004;
// Regions with this sector size need the 4 KB erase command instead of the normal one.
constexpr std::uint32_t kParameterSector = 4096;
constexpr std::uint8_t kErrorBits = s25::status_erase_error | s25::status_program_error;

// Indexed by the configuration number, so the order must not change.
constexpr std::span<const region> kLayouts[] = {
    flash_s25fs128s::impl::Configuration_00h, flash_s25fs128s::impl::Configuration_01h,
    flash_s25fs128s::impl::Configuration_02h, flash_s25fs128s::impl::Configuration_03h,
    flash_s25fs128s::impl::Configuration_04h, flash_s25fs128s::impl::Configuration_05h,
};

// Returns the layout from the given region on. It is never empty, so callers may take front().
std::span<const region> CheckedRegions(std::span<const region> layout, int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= layout.size()) throw std::out_of_range("Unexpected region");
    return layout.subspan(static_cast<std::size_t>(index));
}

}  // namespace

// ---- driver ----

flash_s25fs128s::flash_s25fs128s(peripherals::spi_interface::ITransfer& transfer,
                                 peripherals::spi_interface::BusNumber bus,
                                 peripherals::spi_interface::SlaveSelect slave)
    : impl_(std::make_unique<impl>(transfer, bus, slave)) {}

flash_s25fs128s::~flash_s25fs128s() = default;
flash_s25fs128s::flash_s25fs128s(flash_s25fs128s&& other) noexcept = default;

flash_s25fs128s& flash_s25fs128s::operator=(flash_s25fs128s&& other) noexcept {
    // The target's former implementation passes to other and lives until other is destroyed or
    // assigned.
    swap(*this, other);
    return *this;
}

// Only the pointers change hands. The implementation stays in place, so the references its members
// hold to it remain valid.
void swap(flash_s25fs128s& a, flash_s25fs128s& b) noexcept { std::swap(a.impl_, b.impl_); }

// One object serves all three interfaces, so layout queries, reads and writes exclude each other
// through the same mutex.
vexo_sdkcpp::IFlashRegions& flash_s25fs128s::GetRegions() const { return *impl_; }
vexo_sdkcpp::IMemoryReader& flash_s25fs128s::GetReader() { return *impl_; }
vexo_sdkcpp::IMemoryWriter& flash_s25fs128s::GetWriter() { return *impl_; }
void flash_s25fs128s::SetQuadIOMode() {}

// ---- commands ----

flash_s25fs128s::impl::impl(peripherals::spi_interface::ITransfer& transfer,
                            peripherals::spi_interface::BusNumber bus,
                            peripherals::spi_interface::SlaveSelect slave)
    : bus_(bus),
      slave_(slave),
      transfer_(transfer),
      address_mode_(*this),
      latency_(*this),
      buffers_(*this),
      command_(std::make_unique<unsigned char[]>(CommandBufferSize)) {}

// Must start every command: it resets the write position and clears what the last exchange left.
// The 0xFF fill is what goes out while reply bytes are clocked in.
void flash_s25fs128s::impl::Begin(s25::opcode op) {
    std::memset(buffers_.GetTxBuffer(), 0xFF, CommandBufferSize);
    write_position_ = 0;
    PutByte(static_cast<std::uint8_t>(op));
}

void flash_s25fs128s::impl::PutByte(std::uint8_t byte) { buffers_.GetTxBuffer()[write_position_++] = byte; }

// High byte first: 0x012345 with 3 bytes goes out as 01 23 45.
void flash_s25fs128s::impl::PutAddress(std::uint32_t address, unsigned bytes) {
    for (unsigned i = bytes; i-- > 0;) PutByte(static_cast<std::uint8_t>(address >> (8 * i)));
}

// Adds one filler byte per latency count, which moves the start of the reply back by as many
// bytes.
void flash_s25fs128s::impl::PutLatency() {
    for (unsigned i = 0; i < latency_.GetReadLatency(); ++i) PutByte(0xFF);
}

// data_bytes counts only the reply; commands without one pass 0. A 4-byte-address read with L
// latency bytes has its data at 1 + 4 + L.
void flash_s25fs128s::impl::Exchange(std::size_t data_bytes) {
    read_position_ = write_position_;
    const std::size_t length = write_position_ + data_bytes;
    // The reply overwrites the command: the bytes clocked in while the command went out.
    transfer_.Transfer(bus_, slave_, buffers_.GetTxBuffer(), buffers_.GetRxBuffer(), static_cast<unsigned>(length));
}

void flash_s25fs128s::impl::Simple(s25::opcode op) {
    Begin(op);
    Exchange(0);
}

std::uint8_t flash_s25fs128s::impl::ReadStatus() {
    Begin(s25::opcode::read_status_1);
    Exchange(1);
    return buffers_.GetRxBuffer()[read_position_];
}

std::uint8_t flash_s25fs128s::impl::ReadRegister(std::uint32_t address) {
    Begin(s25::opcode::read_any_register);
    // This command's address width follows the chip's address mode, unlike the read, erase and
    // program commands below, which always send 4 bytes.
    PutAddress(address, address_mode_.GetAddressMode() == 0 ? 3 : 4);
    PutLatency();
    Exchange(1);
    return buffers_.GetRxBuffer()[read_position_];
}

// Needs mutex_ held. The number is cached before it is checked, so an unsupported configuration
// throws on every call without reading the registers again.
std::span<const region> flash_s25fs128s::impl::GetConfigurationLocked() {
    if (!configuration_) {
        const std::uint8_t a = ReadRegister(kConfigurationA);
        const std::uint8_t b = ReadRegister(kConfigurationB);
        // Bit 3 of a counts 2, bit 1 of b counts 4 and bit 3 of b counts 1. With a = 0x08 and b =
        // 0x08 the result is 3; a = 0x08 with b = 0x02 gives 6, which has no layout.
        configuration_ = 2u * ((a >> 3) & 1u) + 4u * ((b >> 1) & 1u) + ((b >> 3) & 1u);
    }
    if (*configuration_ >= std::size(kLayouts)) throw std::runtime_error("Unexpected flash memory configuration");
    return kLayouts[*configuration_];
}

std::uint8_t flash_s25fs128s::impl::AwaitIdle(std::chrono::milliseconds limit, const char* failure,
                                              const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Taken before the status read, so a timeout needs a poll begun after the deadline. A
        // thread that was held up still sees an operation that finished meanwhile.
        const bool past_deadline = std::chrono::steady_clock::now() >= deadline;
        const std::uint8_t status = ReadStatus();
        // The chip keeps write-in-progress set while an error bit is set; only clear status
        // ends that state. Write disable then leaves it as it was before the operation.
        if (status & kErrorBits) {
            Simple(s25::opcode::clear_status);
            Simple(s25::opcode::write_disable);
            throw std::runtime_error(failure);
        }
        // The status is returned so that the next EnsureWriteEnabled can tell whether the latch is
        // still set.
        if (!(status & s25::status_write_in_progress)) return status;
        if (past_deadline)
            throw std::runtime_error(fmt::format("Flash {:s} did not finish within {:d} ms", what, limit.count()));
    }
}

// Takes the last known status and sends write enable only if the latch is clear, then reads the
// status again as proof.
std::uint8_t flash_s25fs128s::impl::EnsureWriteEnabled(std::uint8_t status, const char* failure) {
    if (!(status & s25::status_write_enabled)) Simple(s25::opcode::write_enable);
    status = ReadStatus();
    // Without the latch the chip ignores the erase or program and reports nothing wrong.
    if (!(status & s25::status_write_enabled)) throw std::runtime_error(failure);
    return status;
}

// ---- layout ----

int flash_s25fs128s::impl::GetRegionCount() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(GetConfigurationLocked().size());
}

int flash_s25fs128s::impl::GetSectorCount(int index) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(CheckedRegions(GetConfigurationLocked(), index).front().count);
}

int flash_s25fs128s::impl::GetSectorSize(int index) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(CheckedRegions(GetConfigurationLocked(), index).front().size);
}

std::pair<std::uint32_t, std::uint32_t> flash_s25fs128s::impl::GetSectorAddressRange(int sector) {
    std::lock_guard lock(mutex_);
    const std::span<const region> layout = GetConfigurationLocked();
    // Sectors are numbered through all regions. With 8 sectors of 4096 bytes followed by one of
    // 32768, sector 8 leaves 0 in the second region: 32768 to 65535.
    if (sector >= 0) {
        std::uint32_t start = 0;
        auto left = static_cast<std::uint32_t>(sector);
        for (const region& r : layout) {
            if (left < r.count) return {start + left * r.size, start + (left + 1) * r.size - 1};
            left -= r.count;
            start += r.count * r.size;
        }
    }
    throw std::out_of_range("Unexpected sector");
}

// ---- read and program ----

std::size_t flash_s25fs128s::impl::ReadMemory(std::uint32_t address, void* data, std::size_t length) {
    std::lock_guard lock(mutex_);
    // Called for its check: an unsupported configuration fails here, although the read does not
    // use the layout.
    GetConfigurationLocked();
    if (!RangeWithin(address, length, 0, Size)) throw std::out_of_range("Exceeded 128 Mbit flash address range");
    auto* out = static_cast<unsigned char*>(data);
    for (std::size_t done = 0; done < length;) {
        const std::size_t piece = std::min<std::size_t>(s25::page_size, length - done);
        Begin(s25::opcode::fast_read_4);
        PutAddress(address + static_cast<std::uint32_t>(done), 4);
        PutLatency();
        Exchange(piece);
        // Copied out now, because the next Begin reuses the buffers.
        std::memcpy(out + done, buffers_.GetRxBuffer() + read_position_, piece);
        done += piece;
    }
    return length;
}

std::size_t flash_s25fs128s::impl::ProgramMemory(std::uint32_t address, const void* data, std::size_t length) {
    std::lock_guard lock(mutex_);
    // Only a whole sector can be programmed here: it is erased first.
    std::optional<region> target;
    std::uint32_t start = 0;
    for (const region& r : GetConfigurationLocked()) {
        const std::uint32_t end = start + r.size * r.count;
        if (address >= start && address < end) {
            // An address inside a sector or data longer than it leaves target empty, so the
            // request is refused before anything is erased.
            if ((address - start) % r.size == 0 && length <= r.size) target = r;
            break;
        }
        start = end;
    }
    if (!target) throw std::out_of_range("Write address range is invalid");

    constexpr const char* kEraseFailed = "Failed to erase sector";
    constexpr const char* kProgramFailed = "Failed to program page";
    std::uint8_t status = EnsureWriteEnabled(ReadStatus(), kEraseFailed);
    // The opcode must match the sector size of the region, or the chip would not erase the sector
    // that was checked.
    Begin(target->size == kParameterSector ? s25::opcode::sector_erase_4k_4 : s25::opcode::sector_erase_4);
    PutAddress(address, 4);
    Exchange(0);
    status = AwaitIdle(s25::erase_time_limit, kEraseFailed, "sector erase");

    const auto* in = static_cast<const unsigned char*>(data);
    // Starting at a sector boundary and stepping by pages keeps each piece within one page; the
    // chip would wrap a longer one to the page start. A length of 0 leaves the sector erased.
    for (std::size_t done = 0; done < length;) {
        const std::size_t piece = std::min<std::size_t>(s25::page_size, length - done);
        // The chip clears the latch when an erase or program completes, so each page needs it set
        // again.
        EnsureWriteEnabled(status, kProgramFailed);
        Begin(s25::opcode::page_program_4);
        PutAddress(address + static_cast<std::uint32_t>(done), 4);
        std::memcpy(buffers_.GetTxBuffer() + write_position_, in + done, piece);
        // The copy bypasses PutByte, so the position is advanced by hand; Exchange takes the
        // command length from it.
        write_position_ += piece;
        Exchange(0);
        status = AwaitIdle(s25::page_program_time_limit, kProgramFailed, "page program");
        done += piece;
    }
    Simple(s25::opcode::write_disable);
    return length;
}

}  // namespace vexo_impl

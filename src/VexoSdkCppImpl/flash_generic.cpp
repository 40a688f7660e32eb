/*
 * Reads, erases and programs a flash memory through named commands carried out by the device
 * firmware. The sector layout is fetched from the device on first use and cached in the shared
 * state, which also holds the mutex, the command channel and the index that ends each command
 * name. Reader and writer check a request against that layout, then move it in pieces, each
 * announced by a block configuration before its data command. Writing covers at most one sector,
 * which is erased first.
 */
#include "vexo_impl/flash_generic.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "vexo_impl/memory_range.hpp"

namespace vexo_impl {
namespace {

constexpr unsigned kTimeoutMs = 10000;
// Largest data block per command; it also keeps each piece within the 16-bit length of the block
// configuration.
constexpr std::size_t kPiece = 512;
// One layout entry: a 32-bit sector size followed by a 16-bit sector count.
constexpr std::size_t kEntrySize = 6;

// A value whose bytes do not all lie inside the reply counts as 0.
template <class T>
T LittleEndian(std::span<const unsigned char> bytes, std::size_t offset) {
    // The offset is compared first, so the unsigned subtraction cannot wrap.
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return 0;
    T value = 0;
    // Starts at the highest byte: 00 10 gives 0x10, then (0x10 << 8) | 0x00 = 0x1000.
    for (std::size_t i = sizeof(T); i-- > 0;) value = static_cast<T>((value << 8) | bytes[offset + i]);
    return value;
}

// FLASH_BLK_CFG: start address (32-bit), length (16-bit), two zero bytes; little-endian.
void ConfigureBlock(flash_generic::Shared& shared, std::uint32_t address, std::uint16_t length) {
    std::array<unsigned char, 8> block{};
    // Address 0x00012000 is sent as 00 20 01 00.
    for (int i = 0; i < 4; ++i) block[i] = static_cast<unsigned char>(address >> (8 * i));
    block[4] = static_cast<unsigned char>(length & 0xFF);
    block[5] = static_cast<unsigned char>(length >> 8);
    shared.commands.InvokeCommand(MakeCommandName("FLASH_BLK_CFG", shared.index), block.data(),
                                  static_cast<unsigned>(block.size()), kTimeoutMs);
}

}  // namespace

std::string MakeCommandName(std::string_view base, unsigned char index) {
    std::string name(base);
    // Index 1 turns FLASH_READ into FLASH_READ1. Only 0 to 9 give a digit.
    name += static_cast<char>('0' + index);
    return name;
}

// ---- driver ----

flash_generic::flash_generic(vexo_usbdev::IGenericCommandItems& commands, unsigned char index)
    : shared_(std::make_unique<Shared>(commands, index)),
      reader_(std::make_unique<Reader>(*shared_)),
      writer_(std::make_unique<Writer>(*shared_)) {}

flash_generic::~flash_generic() = default;

// Sends nothing: FLASH_INIT goes out when the layout is first needed.
void flash_generic::Initialize() {}

// The reference stays valid after the lock is released, because a loaded layout is not replaced.
flash_generic::Regions& flash_generic::GetRegions() {
    std::lock_guard lock(shared_->mutex);
    return shared_->RegionsLocked();
}

vexo_sdkcpp::IMemoryReader& flash_generic::GetReader() { return *reader_; }
vexo_sdkcpp::IMemoryWriter& flash_generic::GetWriter() { return *writer_; }

// The caller must hold the mutex. The layout is stored only after both commands and the parsing
// succeed, so after a failure the next call starts again with FLASH_INIT.
flash_generic::Regions& flash_generic::Shared::RegionsLocked() {
    if (!regions) {
        commands.InvokeCommand(MakeCommandName("FLASH_INIT", index), kTimeoutMs);
        // A shorter reply leaves zeros, which end the region list.
        std::array<unsigned char, Regions::InfoSize> reply{};
        commands.InvokeCommandDataIn(MakeCommandName("FLASH_INFO", index), reply.data(),
                                     static_cast<unsigned>(reply.size()), kTimeoutMs);
        regions = std::make_unique<Regions>(reply);
    }
    return *regions;
}

// ---- layout ----

flash_generic::Regions::Regions(std::span<const unsigned char> reply) {
    const auto* text = reinterpret_cast<const char*>(reply.data());
    // Without a zero byte n is the reply's full length: both values below become 0 and the region
    // list stays empty.
    const std::size_t n = std::find(reply.begin(), reply.end(), 0) - reply.begin();
    name_.assign(text, n);
    value32_ = LittleEndian<std::uint32_t>(reply, n);
    value16_ = LittleEndian<std::uint16_t>(reply, n + 4);
    // The sizes and counts come from the device: the layout must stay within the 32-bit
    // addresses of the flash interfaces and its sizes within their int.
    std::uint64_t start = 0;
    // Stops at the last entry that fits whole. The first comparison protects the subtraction when
    // the name runs close to the end of the reply.
    for (std::size_t offset = n + 6; offset <= reply.size() && reply.size() - offset >= kEntrySize;
         offset += kEntrySize) {
        const auto size = LittleEndian<std::uint32_t>(reply, offset);
        const auto count = LittleEndian<std::uint16_t>(reply, offset + 4);
        if (size == 0 || count == 0) break;
        if (size > static_cast<std::uint32_t>(std::numeric_limits<int>::max()))
            throw std::runtime_error(fmt::format("Flash information gives a sector size of {:d} bytes", size));
        // Computed in 64 bits, since size times count can exceed 32: 0x10000 * 256 = 0x1000000
        // fits, but 0x10000 * 65535 = 0xFFFF0000 leaves room for just one more such sector.
        const std::uint64_t end = start + std::uint64_t{size} * count;
        // An end of exactly 2^32 is allowed, as the last address is then 0xFFFFFFFF. A further
        // region would exceed the limit and throw before its start could be cut to 32 bits.
        if (end > std::uint64_t{1} << 32)
            throw std::runtime_error(
                fmt::format("Flash information describes {:#x} bytes, beyond the 32-bit address range", end));
        regions_.push_back({static_cast<std::uint32_t>(start), size, count});
        start = end;
    }
}

// One past the last address, in 64 bits because it may be 2^32. Regions follow each other without
// gaps, so the last one decides.
std::uint64_t flash_generic::Regions::End() const {
    if (regions_.empty()) return 0;
    const Region& last = regions_.back();
    return std::uint64_t{last.start} + std::uint64_t{last.sector_size} * last.sector_count;
}

int flash_generic::Regions::GetRegionCount() { return static_cast<int>(regions_.size()); }

int flash_generic::Regions::GetSectorCount(int region) {
    // A negative region becomes a huge index, so at() rejects it like one that is too large.
    return regions_.at(static_cast<std::size_t>(region)).sector_count;
}

int flash_generic::Regions::GetSectorSize(int region) {
    // Fits an int because the constructor refuses larger sector sizes.
    return static_cast<int>(regions_.at(static_cast<std::size_t>(region)).sector_size);
}

// Sectors are numbered through all regions. With 8 sectors of 0x1000 followed by sectors of
// 0x10000, sector 9 leaves 1 in the second region: 0x8000 + 0x10000 = 0x18000, up to 0x27FFF.
std::pair<std::uint32_t, std::uint32_t> flash_generic::Regions::GetSectorAddressRange(int sector) {
    if (sector >= 0) {
        auto left = static_cast<std::uint32_t>(sector);
        for (const Region& r : regions_) {
            if (left < r.sector_count) {
                const std::uint32_t first = r.start + left * r.sector_size;
                return {first, first + r.sector_size - 1};
            }
            left -= r.sector_count;
        }
    }
    throw std::invalid_argument("sector number is invalid");
}

// ---- read and program ----

std::size_t flash_generic::Reader::ReadMemory(std::uint32_t address, void* data, std::size_t length) {
    // Held for the whole transfer: address and length travel in a separate command, so another
    // caller's configuration in between would redirect the next piece.
    std::lock_guard lock(shared_.mutex);
    if (!RangeWithin(address, length, 0, shared_.RegionsLocked().End()))
        throw std::out_of_range("Read exceeds flash address range");
    auto* out = static_cast<unsigned char*>(data);
    const std::string read = MakeCommandName("FLASH_READ", shared_.index);
    for (std::size_t done = 0; done < length;) {
        const auto piece = static_cast<unsigned>(std::min(kPiece, length - done));
        ConfigureBlock(shared_, address + static_cast<std::uint32_t>(done), static_cast<std::uint16_t>(piece));
        const unsigned received = shared_.commands.InvokeCommandDataIn(read, out + done, piece, kTimeoutMs);
        // A short piece fails the whole read; pieces received earlier are already in the caller's
        // buffer.
        if (received < piece)
            throw std::runtime_error(fmt::format("Short reply to {:s}: {:d} of {:d} bytes", read, received, piece));
        done += piece;
    }
    return length;
}

std::size_t flash_generic::Writer::ProgramMemory(std::uint32_t address, const void* data, std::size_t length) {
    std::lock_guard lock(shared_.mutex);
    bool valid = false;
    for (const Regions::Region& r : shared_.RegionsLocked().List()) {
        const std::uint64_t end = std::uint64_t{r.start} + std::uint64_t{r.sector_size} * r.sector_count;
        if (address >= r.start && address < end) {
            // The address must be the first of a sector and the data must fit in it. With
            // 4096-byte sectors from 0, address 8192 passes and 8704 does not (remainder 512).
            valid = (address - r.start) % r.sector_size == 0 && length <= r.sector_size;
            break;
        }
    }
    if (!valid) throw std::out_of_range("Write address range is invalid");

    // The firmware erases the sector holding the configured address.
    ConfigureBlock(shared_, address, 0);
    shared_.commands.InvokeCommand(MakeCommandName("FLASH_ERASE", shared_.index), kTimeoutMs);
    const std::string write = MakeCommandName("FLASH_WRITE", shared_.index);
    const auto* in = static_cast<const unsigned char*>(data);
    std::array<unsigned char, kPiece> piece_data{};
    // A length of 0 skips the loop and leaves the sector erased. A failure part way leaves it
    // erased or partly written.
    for (std::size_t done = 0; done < length;) {
        const auto piece = static_cast<unsigned>(std::min(kPiece, length - done));
        std::memcpy(piece_data.data(), in + done, piece);
        ConfigureBlock(shared_, address + static_cast<std::uint32_t>(done), static_cast<std::uint16_t>(piece));
        shared_.commands.InvokeCommand(write, piece_data.data(), piece, kTimeoutMs);
        done += piece;
    }
    return length;
}

}  // namespace vexo_impl

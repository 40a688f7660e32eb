// The first family's pixel matrix: loaded block by block, read back as pixel-configuration
// packets.
#include "vexo_emu/brindak_pixel_matrix.hpp"

#include <cstring>
#include <utility>

#include "packet_encoders.hpp"
#include "vexo_emu/detector.hpp"
#include "vexo_emu/items.hpp"

namespace vexo_emu {

// Swaps the two low bytes, so pixel 258 (0x0102) becomes address 0x0201. Pixel makes the same
// swap, and the two undo each other for values below 65536.
std::uint32_t BrindakPixelMatrix::Address(std::size_t pixel) {
    return static_cast<std::uint32_t>(((pixel & 0xFFu) << 8) | ((pixel >> 8) & 0xFFu));
}

std::size_t BrindakPixelMatrix::Pixel(std::uint32_t address) {
    return ((address & 0xFFu) << 8) | ((address >> 8) & 0xFFu);
}

// Values are packed six bits each, low bits first. Pixel 1 starts at bit 6 and takes two bits from
// byte 0 and four from byte 1. Pixel 3 starts at bit 18 and ends within byte 2, so the last pixel
// may have no following byte to read.
unsigned BrindakPixelMatrix::PixelValue(std::span<const std::uint8_t> matrix, std::size_t pixel) {
    const std::size_t bit = 6 * pixel;
    const std::size_t byte = bit / 8;
    unsigned bits = matrix[byte];
    if (byte + 1 < matrix.size()) bits |= unsigned{matrix[byte + 1]} << 8;
    return (bits >> (bit % 8)) & 0x3Fu;
}

std::vector<std::uint8_t> BrindakPixelMatrix::Matrix() const {
    std::lock_guard lock(mu_);
    return matrix_;
}

int BrindakPixelMatrix::Loads() const {
    std::lock_guard lock(mu_);
    return loads_;
}

int BrindakPixelMatrix::ReadBacks() const {
    std::lock_guard lock(mu_);
    return read_backs_;
}

void BrindakPixelMatrix::CorruptPixel(std::size_t pixel) {
    std::lock_guard lock(mu_);
    corrupt_ = pixel;
}

void BrindakPixelMatrix::DropLastPixels(std::size_t pixels) {
    std::lock_guard lock(mu_);
    drop_ = pixels;
}

void BrindakPixelMatrix::AnswerEmpty() {
    std::lock_guard lock(mu_);
    empty_ = true;
}

// A load is one all-zero header and then equal blocks until the matrix is full. A refusal drops
// what was gathered, so the sender must start again with a header, while the last complete matrix
// stays readable.
bool BrindakPixelMatrix::Load(std::span<const std::uint8_t> data) {
    std::lock_guard lock(mu_);
    const auto refuse = [this] {
        filling_.clear();
        header_seen_ = false;
        return false;
    };
    if (data.size() == kHeaderBytes) {
        for (std::uint8_t b : data)
            if (b != 0) return refuse();
        filling_.clear();
        header_seen_ = true;
        return true;
    }
    if (data.size() != kBlockBytes || !header_seen_ || filling_.size() >= kMatrixBytes) return refuse();
    filling_.insert(filling_.end(), data.begin(), data.end());
    if (filling_.size() == kMatrixBytes) {
        // A moved-from vector has no guaranteed content, hence the clear. Resetting header_seen_
        // makes the next load need its own header.
        matrix_ = std::move(filling_);
        filling_.clear();
        header_seen_ = false;
        ++loads_;
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> BrindakPixelMatrix::ReadBack() {
    std::lock_guard lock(mu_);
    if (matrix_.size() != kMatrixBytes) return std::nullopt;
    ++read_backs_;
    // Armed faults are taken before the empty answer is decided, so one read-back uses up all
    // three, even those it does not show.
    const std::optional<std::size_t> corrupt = std::exchange(corrupt_, std::nullopt);
    const std::size_t drop = std::exchange(drop_, 0);
    if (std::exchange(empty_, false)) return std::vector<std::uint8_t>{};
    // Clamped because kPixels - drop would wrap around for a larger drop.
    const std::size_t pixels = drop >= kPixels ? 0 : kPixels - drop;
    std::vector<std::byte> stream;
    stream.reserve(pixels * vexo_test::tpx3::kPacketBytes);
    for (std::size_t n = 0; n < pixels; ++n) {
        unsigned value = PixelValue(matrix_, n);
        // Inverts all six bits, so 0x05 reads back as 0x3A.
        if (corrupt && *corrupt == n) value = ~value & 0x3Fu;
        vexo_test::tpx3::Append(stream, vexo_test::tpx3::PixelConfigPacket(Address(n), value));
    }
    std::vector<std::uint8_t> bytes(stream.size());
    std::memcpy(bytes.data(), stream.data(), bytes.size());
    return bytes;
}

// The handlers keep references, so the matrix and the packet source must outlive their use by the
// item table.
void InstallPixelMatrixCommands(ItemTable& items, PacketSource& packets, BrindakPixelMatrix& matrix) {
    items.SetCommandHandler("TPX_LOAD_PXCONF", [&matrix](const CommandCall& call) {
        return CommandResult{.stall = call.data_in || !matrix.Load(call.data)};
    });
    items.SetCommandHandler("TPX_READ_PXCONF", [&matrix, &packets](const CommandCall&) {
        std::optional<std::vector<std::uint8_t>> bytes = matrix.ReadBack();
        if (!bytes) return CommandResult{.stall = true};
        packets.QueueShutter(std::move(*bytes));
        return CommandResult{};
    });
}

}  // namespace vexo_emu

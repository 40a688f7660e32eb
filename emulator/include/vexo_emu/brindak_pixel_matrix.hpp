// The pixel matrix of the first family's Timepix3 chip as the emulated board keeps it:
//   "TPX_LOAD_PXCONF" with a 4-byte data stage of zeros starts a matrix, and 128 more with
//     384 bytes each fill it (49,152 bytes: pixel n is bits 6n to 6n + 5 of the little-endian
//     bit stream); the 128th completes it and the board keeps it. Any other length, a block
//     without a header before it, a 129th block or a header that is not zero is refused (FX3
//     error 64) and drops the matrix being filled.
//   "TPX_READ_PXCONF" sends the kept matrix on 0x81 as one shutter of Timepix3 pixel-
//     configuration packets (type 1), one per pixel in pixel order, each with the pixel's 6-bit
//     value and its index with the two bytes exchanged as address. Refused (FX3 error 64)
//     before a matrix was completed.
// Test controls change the next read-back only. Reached through Device::PixelMatrix(); all
// members are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace vexo_emu {

class ItemTable;
class PacketSource;

class BrindakPixelMatrix {
public:
    static constexpr std::size_t kPixels = 65536;
    static constexpr std::size_t kMatrixBytes = kPixels * 6 / 8;
    static constexpr std::size_t kHeaderBytes = 4;
    static constexpr std::size_t kBlockBytes = 384;
    static constexpr std::size_t kBlocks = kMatrixBytes / kBlockBytes;

    // The packet address of pixel n, and the pixel of an address.
    static std::uint32_t Address(std::size_t pixel);
    static std::size_t Pixel(std::uint32_t address);
    // The 6-bit value of pixel n in a packed matrix of kMatrixBytes.
    static unsigned PixelValue(std::span<const std::uint8_t> matrix, std::size_t pixel);

    // The last complete matrix (empty before one was completed), and how many were completed.
    std::vector<std::uint8_t> Matrix() const;
    int Loads() const;
    int ReadBacks() const;

    // The next read-back answers pixel n with another value (its value with every bit inverted).
    void CorruptPixel(std::size_t pixel);
    // The next read-back leaves out its last `pixels` pixels (a short shutter, as a read-back the
    // device lost part of).
    void DropLastPixels(std::size_t pixels);
    // The next read-back is an empty transfer.
    void AnswerEmpty();

    // Board side (engine thread): one "TPX_LOAD_PXCONF" data stage; false when refused.
    bool Load(std::span<const std::uint8_t> data);
    // Board side: the read-back's bytes; nullopt when refused.
    std::optional<std::vector<std::uint8_t>> ReadBack();

private:
    mutable std::mutex mu_;
    std::vector<std::uint8_t> filling_;
    bool header_seen_ = false;
    std::vector<std::uint8_t> matrix_;
    int loads_ = 0;
    int read_backs_ = 0;
    std::optional<std::size_t> corrupt_;
    std::size_t drop_ = 0;
    bool empty_ = false;
};

// Makes the board's "TPX_LOAD_PXCONF" and "TPX_READ_PXCONF" act on `matrix`, the read-back
// going out through `packets`.
void InstallPixelMatrixCommands(ItemTable& items, PacketSource& packets, BrindakPixelMatrix& matrix);

}  // namespace vexo_emu

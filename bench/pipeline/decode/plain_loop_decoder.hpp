// The data-driven decoder as a user would write it without vector tricks: one packet at a
// time, a switch on its type, shifts and masks, and the same ToA extension and control-packet
// handling as the library's decoder. The baseline the decode benchmark reports ours against;
// it is not part of the library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace vexo_bench {

struct PlainRecord {
    std::uint32_t address;
    std::uint32_t tot;
    std::uint64_t toa;
};

struct PlainLoopDecoder {
    std::uint64_t running = 0;  // coarse ticks
    std::array<std::vector<std::uint64_t>, 3> tdc;

    // Decodes the whole packets of [first, first + length) into `out` (room for length / 6
    // records) and returns the number of records.
    std::size_t Decode(const std::byte* first, std::size_t length, PlainRecord* out) {
        for (auto& list : tdc) list.clear();
        std::size_t n = 0;
        std::uint64_t running = this->running;
        for (std::size_t at = 0; at + 6 <= length; at += 6) {
            std::uint32_t lo;
            std::uint16_t hi;
            std::memcpy(&lo, first + at, 4);
            std::memcpy(&hi, first + at + 4, 2);
            const std::uint64_t p = lo | (std::uint64_t{hi} << 32);
            switch (p >> 46) {
            case 0: {
                const std::uint64_t coarse = (p >> 4) & 0xFFFF;
                const std::uint64_t top = running + 0x7FFF;
                const std::uint64_t below = (top - coarse) & 0xFFFF;
                running = top >= below ? top - below : coarse;
                out[n].address = static_cast<std::uint32_t>((p >> 30) & 0xFFFF);
                out[n].tot = static_cast<std::uint32_t>((p >> 20) & 0x3FF);
                out[n].toa = (running << 4) | (p & 0xF);
                ++n;
                break;
            }
            case 3: {
                const std::uint64_t time = p & 0xFFFF'FFFF;
                const std::uint64_t low = running & 0xFFFF'FFFF;
                const unsigned lists = static_cast<unsigned>((p >> 36) & 7);
                if (lists == 0) {
                    running = (running & ~0xFFFF'FFFFull) + time + (time < low ? (1ull << 32) : 0);
                } else if (p == 0xFFFF'FFFF'FFFFull) {
                    running = 0;
                } else {
                    const std::uint64_t stamp =
                        (((running & 0x0FFF'FFFF'0000'0000ull) | time) << 4) + (time < low ? (1ull << 36) : 0);
                    for (unsigned k = 0; k < 3; ++k)
                        if (lists & (1u << k)) tdc[k].push_back(stamp);
                }
                break;
            }
            default:
                this->running = running;
                throw std::runtime_error("unsupported packet");
            }
        }
        this->running = running;
        return n;
    }
};

}  // namespace vexo_bench

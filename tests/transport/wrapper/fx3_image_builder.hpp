// Builds FX3 boot images byte by byte for the wrapper's tests.
#pragma once

#include <cstdint>
#include <vector>

namespace vexo_test {

struct Fx3Section {
    uint32_t address;
    std::vector<uint32_t> words;
};

inline void PutU32(std::vector<unsigned char>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// A well-formed image of type 0xB0 with a correct checksum unless told otherwise.
inline std::vector<unsigned char> BuildFx3Image(const std::vector<Fx3Section>& sections, uint32_t entry_point,
                                                uint8_t ctl = 0x1C, uint8_t type = 0xB0) {
    std::vector<unsigned char> out{'C', 'Y', ctl, type};
    uint32_t sum = 0;
    for (const Fx3Section& s : sections) {
        PutU32(out, static_cast<uint32_t>(s.words.size()));
        PutU32(out, s.address);
        for (uint32_t w : s.words) {
            PutU32(out, w);
            sum += w;
        }
    }
    PutU32(out, 0);
    PutU32(out, entry_point);
    PutU32(out, sum);
    return out;
}

// `count` words counting up from `first`, so every chunk of a section differs.
inline std::vector<uint32_t> Words(std::size_t count, uint32_t first = 0x01020304) {
    std::vector<uint32_t> w(count);
    for (std::size_t i = 0; i < count; ++i) w[i] = first + static_cast<uint32_t>(i) * 0x01010101u;
    return w;
}

}  // namespace vexo_test

#include "vexo_config/base64.hpp"

#include <array>

namespace vexo_config {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Four tables, one per position in a group, each giving the character's six bits already
// shifted into place in a 24-bit group value. A character outside the alphabet (this includes
// "=", which the last group handles on its own) maps to a value with bit 24 set, so one test
// of the OR of four lookups catches any bad character in the group.
constexpr std::uint32_t kBad = 0x01FFFFFFu;

struct DecodeTables {
    std::array<std::uint32_t, 256> at[4];
};

constexpr DecodeTables MakeDecodeTables() {
    DecodeTables t{};
    for (int pos = 0; pos < 4; ++pos) {
        for (auto& v : t.at[pos]) v = kBad;
        for (std::uint32_t i = 0; i < 64; ++i) {
            const auto c = static_cast<unsigned char>(kAlphabet[i]);
            t.at[pos][c] = i << (6 * (3 - pos));
        }
    }
    return t;
}

constexpr DecodeTables kTables = MakeDecodeTables();

inline std::uint32_t Lookup(int pos, char c) {
    return kTables.at[pos][static_cast<unsigned char>(c)];
}

}  // namespace

bool Base64Decode(std::string_view text, std::vector<std::uint8_t>& out) {
    out.clear();
    const std::size_t n = text.size();
    if (n % 4 != 0) return false;
    if (n == 0) return true;

    out.resize(Base64MaxDecodedSize(n));
    std::uint8_t* dst = out.data();
    const char* src = text.data();
    const char* const last = src + n - 4;

    for (; src < last; src += 4) {
        const std::uint32_t v = Lookup(0, src[0]) | Lookup(1, src[1]) | Lookup(2, src[2]) |
                                Lookup(3, src[3]);
        if (v >= 0x01000000u) {
            out.clear();
            return false;
        }
        dst[0] = static_cast<std::uint8_t>(v >> 16);
        dst[1] = static_cast<std::uint8_t>(v >> 8);
        dst[2] = static_cast<std::uint8_t>(v);
        dst += 3;
    }

    // The last group may carry one or two "=". The bits its padding leaves unused must be zero:
    // otherwise two different texts would decode to the same bytes.
    std::size_t produced = 0;
    if (src[3] != '=') {
        const std::uint32_t v = Lookup(0, src[0]) | Lookup(1, src[1]) | Lookup(2, src[2]) |
                                Lookup(3, src[3]);
        if (v < 0x01000000u) {
            dst[0] = static_cast<std::uint8_t>(v >> 16);
            dst[1] = static_cast<std::uint8_t>(v >> 8);
            dst[2] = static_cast<std::uint8_t>(v);
            produced = 3;
        }
    } else if (src[2] != '=') {
        const std::uint32_t v = Lookup(0, src[0]) | Lookup(1, src[1]) | Lookup(2, src[2]);
        if (v < 0x01000000u && (v & 0xFFu) == 0) {
            dst[0] = static_cast<std::uint8_t>(v >> 16);
            dst[1] = static_cast<std::uint8_t>(v >> 8);
            produced = 2;
        }
    } else {
        const std::uint32_t v = Lookup(0, src[0]) | Lookup(1, src[1]);
        if (v < 0x01000000u && (v & 0xFFFFu) == 0) {
            dst[0] = static_cast<std::uint8_t>(v >> 16);
            produced = 1;
        }
    }
    if (produced == 0) {
        out.clear();
        return false;
    }
    out.resize(static_cast<std::size_t>(dst - out.data()) + produced);
    return true;
}

std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
    std::vector<std::uint8_t> out;
    if (!Base64Decode(text, out)) return std::nullopt;
    return out;
}

std::string Base64Encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.resize((bytes.size() + 2) / 3 * 4);
    char* dst = out.data();
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) |
                                (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        *dst++ = kAlphabet[(v >> 18) & 0x3F];
        *dst++ = kAlphabet[(v >> 12) & 0x3F];
        *dst++ = kAlphabet[(v >> 6) & 0x3F];
        *dst++ = kAlphabet[v & 0x3F];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
        *dst++ = kAlphabet[(v >> 18) & 0x3F];
        *dst++ = kAlphabet[(v >> 12) & 0x3F];
        *dst++ = rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
        *dst++ = '=';
    }
    return out;
}

}  // namespace vexo_config

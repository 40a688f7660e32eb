/*
 * Reads and writes the fields of a 32-byte register image through tables of bit positions. A macro
 * expands the header's field list into getters and setters that share one pair of bit loops and
 * differ only in their table entry. DecodeDac and EncodeDac sit on top: they pick the accessors by
 * DAC code and join or split the threshold, which spans two fields. The setters change the
 * caller's image in place, byte by byte, so threads sharing an image need their own locking.
 */
#include "vexo_timepix/timepix.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace vexo_timepix {

using namespace dac_codes;

const std::array<std::string_view, 16> DAC_STRING = {
    "BiasDAC", "THS",  "BiasLVDS", "BuffAnalogA", "BuffAnalogB", "BiasOutStage", "THL",     "Preamp",
    "vbgOnChip", "Hist", "FBK",    "Disc",        "Vcas",        "GND",          "RefLVDS", "IKrum",
};

// The two spans below cut this array at kDacCodeCount, so moving a code across that boundary
// changes both lists. The sense part is SenseOff, the same 13 DACs in the same order, then the
// three codes that can only be sensed: 1 + 13 + 3 = 17.
const std::array<type, kDacCodeCount + kSenseDacCodeCount> DAC_CODE_LIST = {
    // DACs
    IKrum, Disc, Preamp, BuffAnalogA, BuffAnalogB, Hist, THL, Vcas, FBK, GND, THS, BiasLVDS, RefLVDS,
    // sense DACs
    SenseOff, IKrum, Disc, Preamp, BuffAnalogA, BuffAnalogB, Hist, THL, Vcas, FBK, GND, THS, BiasLVDS, RefLVDS,
    BiasDAC, BiasOutStage, vbgOnChip,
};

std::span<const type> DacCodes() { return std::span(DAC_CODE_LIST).first(kDacCodeCount); }
std::span<const type> SenseDacCodes() { return std::span(DAC_CODE_LIST).subspan(kDacCodeCount); }

bool IsDac(int code) {
    return code >= THS && code <= IKrum && code != BiasOutStage && code != vbgOnChip;
}

int DacMaximum(int code) {
    if (!IsDac(code)) return 0;
    return code == THL ? 16383 : 255;
}

std::string_view SenseDacString(int code) {
    if (code == SenseOff) return "SenseOff";
    // A negative code other than -1 becomes a huge index in the cast, so at() refuses it with
    // std::out_of_range just like a code above 15.
    return DAC_STRING.at(static_cast<std::size_t>(code));
}

const FsrImage DEFAULT_FSR = {0x00, 0x04, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0a, 0xa0, 0x00,
                              0x00, 0x00, 0x00, 0x50, 0x9d, 0x82, 0x02, 0x2c, 0xe0, 0x00, 0x00,
                              0x00, 0x07, 0xf7, 0x03, 0xc0, 0x00, 0x0f, 0xf6, 0x40, 0x10};

namespace fast_shift_register {
namespace {

// A run of bits in the image, by position in wire order: position p is bit 7 - p % 8 of byte
// p / 8. A field is one or two runs, most significant bits first.
struct Run {
    int first;
    int length;
};
// An unused second run has length 0, so the loops pass over it.
struct Field {
    Run runs[2];
};

std::uint32_t Get(const unsigned char* image, const Field& field) {
    std::uint32_t value = 0;
    for (const Run& run : field.runs)
        for (int p = run.first; p < run.first + run.length; ++p)
            value = (value << 1) | ((image[p / 8] >> (7 - p % 8)) & 1u);
    return value;
}

void Set(unsigned char* image, const Field& field, std::uint32_t value) {
    // Counts down from the field's full width, so the first position takes the top bit and value
    // bits above the width are dropped: 256 written to an 8-bit field stores 0.
    int width = field.runs[0].length + field.runs[1].length;
    for (const Run& run : field.runs)
        for (int p = run.first; p < run.first + run.length; ++p) {
            --width;
            const auto mask = static_cast<unsigned char>(1u << (7 - p % 8));
            if ((value >> width) & 1u)
                image[p / 8] |= mask;
            else
                image[p / 8] &= static_cast<unsigned char>(~mask);
        }
}

constexpr Field kRefLvds{{{13, 8}, {0, 0}}};
constexpr Field kBiasLvds{{{21, 8}, {0, 0}}};
constexpr Field kFUSES{{{36, 24}, {0, 0}}};
constexpr Field kTHS{{{67, 8}, {0, 0}}};
constexpr Field kCTPR{{{80, 32}, {0, 0}}};
constexpr Field kGND{{{112, 8}, {0, 0}}};
constexpr Field kFBK{{{120, 8}, {0, 0}}};
constexpr Field kVcas{{{128, 8}, {0, 0}}};
constexpr Field kTHLCoarse{{{142, 4}, {0, 0}}};
constexpr Field kTHLFine{{{146, 10}, {0, 0}}};
constexpr Field kHist{{{162, 8}, {0, 0}}};
constexpr Field kBuffAnalogB{{{188, 8}, {0, 0}}};
// Bits 200 to 205 between the two runs belong to no field.
constexpr Field kBuffAnalogA{{{196, 4}, {206, 4}}};
constexpr Field kExternal_DAC_SEL{{{211, 1}, {0, 0}}};
constexpr Field kSense_DAC{{{212, 1}, {0, 0}}};
// Position 215 is skipped: value bits 3 and 2 sit at 213 and 214, bits 1 and 0 at 216 and 217.
constexpr Field kDAC_Code{{{213, 2}, {216, 2}}};
constexpr Field kPreamp{{{228, 8}, {0, 0}}};
constexpr Field kDisc{{{236, 8}, {0, 0}}};
constexpr Field kIKrum{{{244, 8}, {0, 0}}};

}  // namespace

// Each name in the field list needs a constant above with the same spelling behind a k, or the
// expansion does not compile.
#define VEXO_FSR_DEFINE(field, value_type)                                                  \
    value_type get_##field(const unsigned char* image) {                                   \
        return static_cast<value_type>(Get(image, k##field));                              \
    }                                                                                      \
    void set_##field(unsigned char* image, value_type value) {                             \
        Set(image, k##field, static_cast<std::uint32_t>(value));                           \
    }
VEXO_FSR_FIELDS(VEXO_FSR_DEFINE)
#undef VEXO_FSR_DEFINE

}  // namespace fast_shift_register

namespace fsr = fast_shift_register;

namespace {

struct Accessors {
    unsigned (*get)(const unsigned char*);
    void (*set)(unsigned char*, unsigned);
};

// The field of each DAC code but THL, which spans two fields.
Accessors AccessorsOf(int code) {
    switch (code) {
    case THS: return {fsr::get_THS, fsr::set_THS};
    case BiasLVDS: return {fsr::get_BiasLvds, fsr::set_BiasLvds};
    case BuffAnalogA: return {fsr::get_BuffAnalogA, fsr::set_BuffAnalogA};
    case BuffAnalogB: return {fsr::get_BuffAnalogB, fsr::set_BuffAnalogB};
    case Preamp: return {fsr::get_Preamp, fsr::set_Preamp};
    case Hist: return {fsr::get_Hist, fsr::set_Hist};
    case FBK: return {fsr::get_FBK, fsr::set_FBK};
    case Disc: return {fsr::get_Disc, fsr::set_Disc};
    case Vcas: return {fsr::get_Vcas, fsr::set_Vcas};
    case GND: return {fsr::get_GND, fsr::set_GND};
    case RefLVDS: return {fsr::get_RefLvds, fsr::set_RefLvds};
    case IKrum: return {fsr::get_IKrum, fsr::set_IKrum};
    // THL ends here too, so callers must handle it first, as do the codes that can only be sensed.
    default: throw std::out_of_range("DAC index is out of range");
    }
}

}  // namespace

int DecodeDac(const unsigned char* image, int code) {
    if (code == THL) return static_cast<int>(fsr::get_THLCoarse(image) * 1024 + fsr::get_THLFine(image));
    return static_cast<int>(AccessorsOf(code).get(image));
}

void EncodeDac(unsigned char* image, int code, int value) {
    const auto v = static_cast<unsigned>(value);
    // 5420 splits into coarse 5 and fine 300, since 5 x 1024 + 300 = 5420.
    if (code == THL) {
        fsr::set_THLCoarse(image, v >> 10);
        fsr::set_THLFine(image, v & 0x3FFu);
        return;
    }
    AccessorsOf(code).set(image, v);
}

namespace {

// Bits `high` down to `low` of `word`, reversed: bit `high` becomes the least significant.
unsigned Reversed(unsigned word, int high, int low) {
    unsigned value = 0;
    // Going upward from low makes the lowest bit the most significant: with only bit 12 set, bits
    // 15 to 12 give 8.
    for (int bit = low; bit <= high; ++bit) value = (value << 1) | ((word >> bit) & 1u);
    return value;
}

}  // namespace

std::string ChipIdentification(unsigned fuses) {
    if (fuses == 0) return {};
    const unsigned x = Reversed(fuses, 19, 16);
    const unsigned m = Reversed(fuses, 15, 12);
    const unsigned w = Reversed(fuses, 11, 1);
    // Reached when only bits outside the three fields are set; the format below would print
    // "@12-W0000".
    if (x == 0 && m == 0 && w == 0) return "000-W0000";
    // Fuses 0x81800 give x = 1, m = 8 and w = 1, hence "A04-W0001". The subtraction is signed
    // because m above 12 makes the row negative.
    return fmt::format("{:c}{:02d}-W{:04d}", static_cast<char>(64 + x), 12 - static_cast<int>(m), w);
}

}  // namespace vexo_timepix

// The chip definitions by themselves: the Timepix register's fields (default image, widths,
// no two fields sharing a bit, setters that touch only their field) and the Timepix3 split of
// a raw threshold into coarse and fine over the whole range.
#include <bitset>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "vexo_timepix/timepix.hpp"
#include "vexo_timepix3/timepix3.hpp"

namespace {

namespace fsr = vexo_timepix::fast_shift_register;
using vexo_timepix::FsrImage;

struct Field {
    const char* name;
    int width;
    unsigned default_value;
    unsigned (*get)(const unsigned char*);
    void (*set)(unsigned char*, unsigned);
};

// The bool fields through the same shape as the others.
unsigned GetSense(const unsigned char* i) { return fsr::get_Sense_DAC(i) ? 1 : 0; }
void SetSense(unsigned char* i, unsigned v) { fsr::set_Sense_DAC(i, v != 0); }
unsigned GetExternal(const unsigned char* i) { return fsr::get_External_DAC_SEL(i) ? 1 : 0; }
void SetExternal(unsigned char* i, unsigned v) { fsr::set_External_DAC_SEL(i, v != 0); }
unsigned GetCtpr(const unsigned char* i) { return fsr::get_CTPR(i); }
void SetCtpr(unsigned char* i, unsigned v) { fsr::set_CTPR(i, v); }

const Field kFields[] = {
    {"RefLvds", 8, 128, fsr::get_RefLvds, fsr::set_RefLvds},
    {"BiasLvds", 8, 128, fsr::get_BiasLvds, fsr::set_BiasLvds},
    {"FUSES", 24, 0, fsr::get_FUSES, fsr::set_FUSES},
    {"THS", 8, 85, fsr::get_THS, fsr::set_THS},
    {"CTPR", 32, 0, GetCtpr, SetCtpr},
    {"GND", 8, 80, fsr::get_GND, fsr::set_GND},
    {"FBK", 8, 157, fsr::get_FBK, fsr::set_FBK},
    {"Vcas", 8, 130, fsr::get_Vcas, fsr::set_Vcas},
    {"THLCoarse", 4, 8, fsr::get_THLCoarse, fsr::set_THLCoarse},
    {"THLFine", 10, 718, fsr::get_THLFine, fsr::set_THLFine},
    {"Hist", 8, 0, fsr::get_Hist, fsr::set_Hist},
    {"BuffAnalogB", 8, 127, fsr::get_BuffAnalogB, fsr::set_BuffAnalogB},
    {"BuffAnalogA", 8, 127, fsr::get_BuffAnalogA, fsr::set_BuffAnalogA},
    {"External_DAC_SEL", 1, 0, GetExternal, SetExternal},
    {"Sense_DAC", 1, 0, GetSense, SetSense},
    {"DAC_Code", 4, 0, fsr::get_DAC_Code, fsr::set_DAC_Code},
    {"Preamp", 8, 255, fsr::get_Preamp, fsr::set_Preamp},
    {"Disc", 8, 100, fsr::get_Disc, fsr::set_Disc},
    {"IKrum", 8, 1, fsr::get_IKrum, fsr::set_IKrum},
};

std::bitset<256> Bits(const FsrImage& image) {
    std::bitset<256> bits;
    for (int p = 0; p < 256; ++p) bits[static_cast<std::size_t>(p)] = (image[p / 8] >> (7 - p % 8)) & 1;
    return bits;
}

TEST(TimepixRegister, FieldsOfTheDefaultImageWidthsAndDisjointBits) {
    std::bitset<256> used;
    int total = 0;
    for (const Field& f : kFields) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(f.get(vexo_timepix::DEFAULT_FSR.data()), f.default_value);
        const unsigned all = f.width == 32 ? 0xFFFFFFFFu : (1u << f.width) - 1;
        // Set in an empty image: exactly the field's bits appear, and the value comes back.
        FsrImage empty{};
        f.set(empty.data(), all);
        EXPECT_EQ(f.get(empty.data()), all);
        const auto mask = Bits(empty);
        EXPECT_EQ(static_cast<int>(mask.count()), f.width);
        EXPECT_TRUE((used & mask).none()) << "shares a bit with an earlier field";
        used |= mask;
        total += f.width;
        // Cleared in a full image: only the field's bits go.
        FsrImage full;
        full.fill(0xFF);
        f.set(full.data(), 0);
        EXPECT_EQ(f.get(full.data()), 0u);
        EXPECT_EQ(~Bits(full), mask);
        // Bits above the field's width are not taken (the bool fields take a bool).
        if (f.width > 1 && f.width < 32) {
            FsrImage wide{};
            f.set(wide.data(), all + 1);
            EXPECT_EQ(Bits(wide).count(), 0u);
        }
    }
    EXPECT_EQ(static_cast<int>(used.count()), total);
    // Outside the fields the default image is 0.
    EXPECT_TRUE((Bits(vexo_timepix::DEFAULT_FSR) & ~used).none());
}

TEST(TimepixRegister, DacsDecodeAndEncodeThroughTheirFields) {
    FsrImage image = vexo_timepix::DEFAULT_FSR;
    EXPECT_EQ(vexo_timepix::DecodeDac(image.data(), vexo_timepix::dac_codes::THL), 8 * 1024 + 718);
    vexo_timepix::EncodeDac(image.data(), vexo_timepix::dac_codes::THL, 1025);
    EXPECT_EQ(fsr::get_THLCoarse(image.data()), 1u);
    EXPECT_EQ(fsr::get_THLFine(image.data()), 1u);
    EXPECT_THROW(vexo_timepix::DecodeDac(image.data(), vexo_timepix::dac_codes::BiasDAC), std::out_of_range);
    for (int code = -1; code <= 16; ++code)
        EXPECT_EQ(vexo_timepix::IsDac(code), code >= 1 && code <= 15 && code != 5 && code != 8) << code;
}

TEST(Timepix3Threshold, EveryRawValueSplitsIntoTheSmallestCoarseStep) {
    for (int v = 0; v <= 2911; ++v) {
        const auto [coarse, fine] = vexo_timepix3::CoarseAndFine(vexo_timepix3::Vthreshold(v));
        ASSERT_EQ(vexo_timepix3::Threshold(coarse, fine).value(), v);
        // One step less would need a fine value beyond its 9 bits.
        ASSERT_TRUE(coarse.value() == 0 || v - 160 * (coarse.value() - 1) > 511) << v;
    }
}

}  // namespace

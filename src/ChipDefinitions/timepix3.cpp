/*
 * Converts chip settings between their forms: DAC names and codes, a threshold as one number or as
 * a coarse and fine pair, and an efuse word as readable text. Range checks sit in the RangedCode
 * constructor, and the conversions lean on it instead of testing again. One coarse step is worth
 * 160 fine steps; CoarseAndFine and Threshold share that figure and must change together.
 */
#include "vexo_timepix3/timepix3.hpp"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace vexo_timepix3 {

using namespace peripherals::timepix3::dac_codes;

const std::array<std::string_view, 32> DAC_STRING = {
    "SenseOff",  "PreampOn",  "PreampOff", "NCas",     "Ikrum",    "Fbk",      "THLFine",
    "THLCoarse", "DiscS1On",  "DiscS1Off", "DiscS2On", "DiscS2Off", "PixelDac", "TpBuffIn",
    "TpBuffOut", "TpCoarse",  "TpFine",    "CpPll",    "PllVCntrl", "",         "",
    "",          "",          "",          "",         "",          "",         "",
    "BandGapOutput", "BandGapTemp", "BiasDac", "BiasDacCas",
};

// The first kDacCodeCount entries are the DACs, the rest the sense DACs. DacCodes and
// SenseDacCodes cut the list at that count, so an entry added to one half needs its count changed
// too.
const std::array<type, kDacCodeCount + kSenseDacCodeCount> DAC_CODE_LIST = {
    // DACs
    PreampOn, PreampOff, NCas, Ikrum, Fbk, THLFine, THLCoarse, DiscS1On, DiscS1Off, DiscS2On, DiscS2Off,
    PixelDac, TpBuffIn, TpBuffOut, TpCoarse, TpFine, CpPll, PllVCntrl,
    // sense DACs
    SenseOff, PreampOn, PreampOff, NCas, Ikrum, Fbk, THLFine, THLCoarse, DiscS1On, DiscS1Off, DiscS2On,
    DiscS2Off, PixelDac, TpBuffIn, TpBuffOut, TpCoarse, TpFine, CpPll, PllVCntrl, BandGapOutput, BandGapTemp,
    BiasDac, BiasDacCas,
};

std::span<const type> DacCodes() { return std::span(DAC_CODE_LIST).first(kDacCodeCount); }
std::span<const type> SenseDacCodes() { return std::span(DAC_CODE_LIST).subspan(kDacCodeCount); }

template <int Max, const char* Name>
RangedCode<Max, Name>::RangedCode(int value) : value_(value) {
    // Compared as unsigned: every negative value fails too.
    if (static_cast<unsigned>(value) > static_cast<unsigned>(Max))
        throw std::out_of_range(fmt::format("{:s} {:d} is out of range", Name, value));
}

// The constructor's body is in this source file, so a further range needs its own instantiation
// here or its users do not link. 2911 is 15 * 160 + 511, the largest coarse and fine pair.
template class RangedCode<2911, kVthresholdName>;
template class RangedCode<15, kVthresholdCoarseName>;
template class RangedCode<511, kVthresholdFineName>;

std::pair<Vthreshold_coarse, Vthreshold_fine> CoarseAndFine(Vthreshold raw) {
    const int v = raw.value();
    if (v < 512) return {Vthreshold_coarse(0), Vthreshold_fine(v)};
    // Rounds up to the smallest coarse step that keeps fine within 511: 512 gives (1, 352), 671
    // gives (1, 511), 672 gives (2, 352) and 2911 gives (15, 511).
    const int coarse = (v - 511 + 159) / 160;
    return {Vthreshold_coarse(coarse), Vthreshold_fine(v - 160 * coarse)};
}

Vthreshold Threshold(Vthreshold_coarse coarse, Vthreshold_fine fine) {
    return Vthreshold(coarse.value() * 160 + fine.value());
}

Vthreshold TruncatedThreshold(float raw) {
    // Truncation toward zero lands in 0..2911 exactly for -1 < raw < 2912; NaN fails the test.
    if (!(raw > -1.0f && raw < 2912.0f)) {
        // Within the int's range the message shows the truncated value, as the range check
        // of Vthreshold itself would; beyond it the float as it is.
        const bool fits_int = raw > -2147483648.0f && raw < 2147483648.0f;
        const std::string shown = fits_int ? std::to_string(static_cast<int>(raw)) : fmt::format("{}", raw);
        throw std::out_of_range(fmt::format("{:s} {:s} is out of range", kVthresholdName, shown));
    }
    return Vthreshold(static_cast<int>(raw));
}

std::string ChipIdentification(unsigned efuse) {
    if (efuse == 0) return {};
    unsigned x = efuse & 0xFu;
    unsigned y = (efuse >> 4) & 0xFu;
    unsigned w = (efuse >> 8) & 0xFFFu;
    const unsigned selector = (efuse >> 20) & 0x3u;
    const unsigned m = efuse >> 22;
    // The selector names the one field that the top ten bits replace: 0x01912345 has selector 1
    // and m = 6, so x changes from 5 to 6 and the result is F04-W0291.
    switch (selector) {
    case 1: x = m; break;
    case 2: y = m; break;
    case 3: w = m; break;
    default: break;
    }
    const unsigned column = 64 + x;
    const char letter = column <= 0x7E ? static_cast<char>(column) : '?';
    return fmt::format("{:c}{:02d}-W{:04d}", letter, y, w);
}

}  // namespace vexo_timepix3

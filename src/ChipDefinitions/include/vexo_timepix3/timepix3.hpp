// The Timepix3 chip as the first board family presents it: DAC codes and names, the order in
// which DAC and sense-DAC lists are built, the threshold codes with their ranges, and the chip
// identifier formed from the e-fuse word. Pure tables and functions, no device access.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace peripherals::timepix3::dac_codes {

// A sense code is the value written to the chip's sense selector; a DAC code only names the
// DAC, whose value travels through its own state item. Codes 19 to 27 are unused.
enum type : int {
    SenseOff = 0,
    PreampOn = 1,
    PreampOff = 2,
    NCas = 3,
    Ikrum = 4,
    Fbk = 5,
    THLFine = 6,
    THLCoarse = 7,
    DiscS1On = 8,
    DiscS1Off = 9,
    DiscS2On = 10,
    DiscS2Off = 11,
    PixelDac = 12,
    TpBuffIn = 13,
    TpBuffOut = 14,
    TpCoarse = 15,
    TpFine = 16,
    CpPll = 17,
    PllVCntrl = 18,
    BandGapOutput = 28,
    BandGapTemp = 29,
    BiasDac = 30,
    BiasDacCas = 31,
};

}  // namespace peripherals::timepix3::dac_codes

namespace vexo_timepix3 {

namespace dac_codes = peripherals::timepix3::dac_codes;

// Names by code; the unused codes 19 to 27 have an empty name.
extern const std::array<std::string_view, 32> DAC_STRING;

// The 18 DAC codes 1 to 18, then the 23 sense codes 0 to 18 and 28 to 31, each ascending:
// lists of a chip's DACs and sense DACs are built in exactly this order.
inline constexpr std::size_t kDacCodeCount = 18;
inline constexpr std::size_t kSenseDacCodeCount = 23;
extern const std::array<dac_codes::type, kDacCodeCount + kSenseDacCodeCount> DAC_CODE_LIST;
std::span<const dac_codes::type> DacCodes();
std::span<const dac_codes::type> SenseDacCodes();

// An int known to lie in 0..Max. The constructor refuses anything else
// (a negative value included) with std::out_of_range "<Name> <value> is out of range".
template <int Max, const char* Name>
class RangedCode {
public:
    static constexpr int kMax = Max;
    explicit RangedCode(int value);
    int value() const { return value_; }
    friend bool operator==(RangedCode, RangedCode) = default;

private:
    int value_;
};

inline constexpr char kVthresholdName[] = "Vthreshold";
inline constexpr char kVthresholdCoarseName[] = "Vthreshold_coarse";
inline constexpr char kVthresholdFineName[] = "Vthreshold_fine";

// The raw threshold: a coarse step is worth 160 fine units, so 15 x 160 + 511 = 2911 is the top.
using Vthreshold = RangedCode<2911, kVthresholdName>;
// The THLCoarse DAC (4 bits) and the THLFine DAC (9 bits).
using Vthreshold_coarse = RangedCode<15, kVthresholdCoarseName>;
using Vthreshold_fine = RangedCode<511, kVthresholdFineName>;

extern template class RangedCode<2911, kVthresholdName>;
extern template class RangedCode<15, kVthresholdCoarseName>;
extern template class RangedCode<511, kVthresholdFineName>;

// The smallest coarse step that keeps fine within its 9 bits: below 512 coarse is 0, above it
// fine always lies between 352 and 511.
std::pair<Vthreshold_coarse, Vthreshold_fine> CoarseAndFine(Vthreshold raw);
// coarse x 160 + fine.
Vthreshold Threshold(Vthreshold_coarse coarse, Vthreshold_fine fine);

// The raw threshold that a calibrated energy computes to, truncated toward zero. The value is
// limited in floating point first (NaN, infinities and anything not in -1 < raw < 2912 are
// refused with the Vthreshold message), so no conversion ever leaves the int's range.
Vthreshold TruncatedThreshold(float raw);

// The chip identifier of a Timepix3 e-fuse word: "{column}{row:02}-W{wafer:04}", the column as
// the letter 64 + x. The word's selector (bits 20-21) replaces one field by its corrected
// value m (bits 22-31): 1 the column, 2 the row, 3 the wafer. A column that is no printable
// ASCII character (a corrected m above 62) prints as '?', so the id stays one line of text
// without a NUL. A word of 0 gives the empty string.
std::string ChipIdentification(unsigned efuse);

}  // namespace vexo_timepix3

#include "vexo_emu/timepix3_items.hpp"

#include <string>

namespace vexo_emu {
namespace {

struct Dac {
    const char* name;
    std::int32_t max;
    std::int32_t start;  // the value after power-up
};

// The chip's DAC widths: 4 bits for the "off" currents and THLCoarse, 9 for the fine
// voltages, 8 for the rest.
constexpr Dac kDacs[] = {
    {"PreampOn", 255, 128}, {"PreampOff", 15, 8},  {"NCas", 255, 128},     {"Ikrum", 255, 10},
    {"Fbk", 255, 128},      {"THLFine", 511, 256}, {"THLCoarse", 15, 7},   {"DiscS1On", 255, 128},
    {"DiscS1Off", 15, 8},   {"DiscS2On", 255, 128}, {"DiscS2Off", 15, 8},  {"PixelDac", 255, 128},
    {"TpBuffIn", 255, 128}, {"TpBuffOut", 255, 128}, {"TpCoarse", 255, 128}, {"TpFine", 511, 256},
    {"CpPll", 255, 128},    {"PllVCntrl", 255, 128},
};

}  // namespace

void AddTimepix3ChipItems(ItemTable& items, std::uint32_t efuse) {
    for (const Dac& dac : kDacs)
        items.Add(StateItem{.name = std::string("DAC_") + dac.name + "_0",
                            .value = dac.start,
                            .min = 0,
                            .max = dac.max,
                            .out_of_range_word = kDacOutOfRangeWord});
    items.Add(StateItem{.name = "SenseDACsel_0", .value = 0, .min = 0, .max = 31,
                        .out_of_range_word = kDacOutOfRangeWord});
    // The word's bits as an int32, as the state request carries it.
    items.Add(StateItem{.name = "TPX_EFUSE_0", .value = static_cast<std::int32_t>(efuse),
                        .min = static_cast<std::int32_t>(0x80000000u), .max = 0x7FFFFFFF});
}

}  // namespace vexo_emu

// The Timepix3 chip's items of the first family's firmware (device types 1, 2, 4, 5 and 6):
// one state per DAC, "DAC_<name>_0", limited to the DAC's bits (a set outside stalls with
// kDacOutOfRangeWord); the sense selector "SenseDACsel_0" (0 to 31); the chip's e-fuse word
// "TPX_EFUSE_0". Values are kept, so the host reads back what it set.
#pragma once

#include <cstdint>

#include "vexo_emu/items.hpp"

namespace vexo_emu {

// The status word of a DAC value outside its limits (FX3 "invalid parameter").
inline constexpr std::uint32_t kDacOutOfRangeWord = 0x00000040;

// Appends the chip's states to the table, the e-fuse word as given.
void AddTimepix3ChipItems(ItemTable& items, std::uint32_t efuse = 0);

}  // namespace vexo_emu

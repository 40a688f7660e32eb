// The second family's firmware item table: the commands, states, ADC readings and versions that
// its controller publishes, as the device models use them. Installed on a device by the profile
// option `firmware_items` (launcher key "items=1"); without it a second-family device keeps an
// empty table that tests fill with synthetic items.
//
// The board starts cold: every state 0, the Peltier set points "PELT1" (-100..500, tenths of a
// degree) and "PELT2" (-128..127). The ADCs "TPX_BIAS" and "U_BIAS" follow the bias set by
// request 0x10. Versions: "AppCode", "KOLP" ending in ".1" on a one-chip board and ".4"
// otherwise, only the matching front end ("SZUQ" for one chip, "QZUQ" otherwise), "Timepix".
// Monitor records name an ADC by its position in KolpAdcNames.
#pragma once

#include <string>
#include <vector>

#include "vexo_emu/detector.hpp"
#include "vexo_emu/items.hpp"

namespace vexo_emu {

// The versions the table publishes.
inline constexpr char kKolpAppCode[] = "4.2.0";
inline constexpr char kKolpBackEndOneChip[] = "1.7.1";
inline constexpr char kKolpBackEndFourChips[] = "1.7.4";
inline constexpr char kKolpFrontEnd[] = "1.3.2";
inline constexpr char kKolpTimepixIp[] = "2.0";

// ADC names in table order: 21 monitors, "PELT2_OUTPUT", and for types 7 and 8 fourteen more.
std::vector<std::string> KolpAdcNames(int device_type);

// Appends the table to `items`. `board` must outlive the table's use.
void AddKolpFirmwareItems(ItemTable& items, KolpBoard& board, int device_type);

}  // namespace vexo_emu

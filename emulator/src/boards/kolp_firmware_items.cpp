/*
 * Registers a board's commands, switches, ADC readings and version texts in an ItemTable, from
 * constant tables. The name list and the registration both walk the base ADC table first and
 * append the later one under the same device-type test, so their orders match. The device type
 * decides which ADCs exist, the chip count which version items. The last step ties two readings to
 * the board's bias through a listener that holds a reference to the table, so the table must
 * outlive the listener's use.
 */
#include "vexo_emu/kolp_firmware_items.hpp"

#include <utility>

namespace vexo_emu {
namespace {

struct Adc {
    const char* name;
    float value;
    float min;
    float max;
};

// Readings of a board at rest in a room; power-good and link signals read 1.
constexpr Adc kBaseAdcs[] = {
    {"V_MON", 5.02f, 0.0f, 6.0f},        {"I_LOAD_DC_1V0", 0.81f, 0.0f, 4.0f},
    {"I_LOAD_DC_1V8", 0.42f, 0.0f, 4.0f}, {"I_LOAD_DC_2V5", 0.13f, 0.0f, 4.0f},
    {"I_LOAD_DC_3V3", 0.27f, 0.0f, 4.0f}, {"VCC_AUX_0", 1.80f, 0.0f, 3.0f},
    {"VCC_INT_0", 1.00f, 0.0f, 3.0f},     {"VCC_BRAM_0", 1.01f, 0.0f, 3.0f},
    {"VCC_AUX_1", 1.79f, 0.0f, 3.0f},     {"VCC_INT_1", 0.99f, 0.0f, 3.0f},
    {"VCC_BRAM_1", 1.00f, 0.0f, 3.0f},    {"U_BIAS", 0.0f, -200.0f, 200.0f},
    {"I_PELT1", 0.05f, 0.0f, 3.0f},       {"U_PELT1", 0.4f, 0.0f, 12.0f},
    {"I_PELT2", 0.03f, 0.0f, 3.0f},       {"U_PELT2", 0.2f, 0.0f, 12.0f},
    {"TPX_BIAS", 0.0f, -200.0f, 200.0f},  {"TPX_DAC_OUT_0", 0.65f, 0.0f, 2.0f},
    {"FPGA_TEMP_0", 41.5f, -40.0f, 125.0f}, {"FPGA_TEMP_1", 38.25f, -40.0f, 125.0f},
    {"TSENS_TEMP", 24.5f, -40.0f, 125.0f}, {"PELT2_OUTPUT", 0.25f, -1.0f, 1.0f},
};

// Appended after the 22 base entries, so U_BIAS_PRE_FUSE lands at position 22 and the base
// positions are the same for each device type. TPX_2V2 is also the name of a switch in kSwitches,
// so the name alone does not tell the two items apart.
constexpr Adc kLaterAdcs[] = {
    {"U_BIAS_PRE_FUSE", 0.0f, -200.0f, 200.0f}, {"PG_USB_1V8", 1.0f, 0.0f, 1.0f},
    {"PG_1V2", 1.0f, 0.0f, 1.0f},               {"PG_USB_3V3", 1.0f, 0.0f, 1.0f},
    {"PG_LP87524", 1.0f, 0.0f, 1.0f},           {"PG_DDR_PWR", 1.0f, 0.0f, 1.0f},
    {"PG_MGTAVTT", 1.0f, 0.0f, 1.0f},           {"PG_MGTAVCC", 1.0f, 0.0f, 1.0f},
    {"PG_DETECTOR", 1.0f, 0.0f, 1.0f},          {"PG_PELT1", 1.0f, 0.0f, 1.0f},
    {"PG_PELT2", 1.0f, 0.0f, 1.0f},             {"LINK_QVH", 1.0f, 0.0f, 1.0f},
    {"LINK_FE", 1.0f, 0.0f, 1.0f},              {"TPX_2V2", 1.0f, 0.0f, 1.0f},
};

constexpr const char* kCommands[] = {
    "MAIN_PWR_RESET", "BIAS_DAC_RESET", "FPGA_CONF",    "FPGA_RECONF",  "XSPI0_INIT",
    "XADC0_INIT",     "XSPI1_INIT",     "XADC1_INIT",   "TSENS_RESET",  "ZERO_USB_CTR",
    "ZERO_TPX_CTR",   "TPX_RESET",      "TPX_DEFAULT_FSR",
};

// Switches of the boards (0 or 1).
constexpr const char* kSwitches[] = {
    "DC_1V0", "DC_1V8",  "DC_2V5",  "DC_3V3",  "DDR_PWR_EN", "GPIF_EN",
    "MAIN_CLK", "DETECTOR_EN", "CHIP_EN", "TPX_2V2", "QVH_CLK",
};

bool HasLaterAdcs(int device_type) { return device_type == 7 || device_type == 8; }

}  // namespace

// Must add names in the same order as AddKolpFirmwareItems adds its ADC items, or a position would
// name the wrong reading.
std::vector<std::string> KolpAdcNames(int device_type) {
    std::vector<std::string> names;
    for (const Adc& adc : kBaseAdcs) names.emplace_back(adc.name);
    if (HasLaterAdcs(device_type))
        for (const Adc& adc : kLaterAdcs) names.emplace_back(adc.name);
    return names;
}

void AddKolpFirmwareItems(ItemTable& items, KolpBoard& board, int device_type) {
    for (const char* name : kCommands) items.Add(CommandItem{.name = name});
    // Each switch starts at 0, although the power-good readings start at 1: nothing here links the
    // two.
    for (const char* name : kSwitches) items.Add(StateItem{.name = name, .value = 0, .min = 0, .max = 1});
    items.Add(StateItem{.name = "PELT1", .value = 0, .min = -100, .max = 500});
    items.Add(StateItem{.name = "PELT2", .value = 0, .min = -128, .max = 127});
    // Generic because the two tables have different lengths and so different array types.
    auto add_adcs = [&items](const auto& list) {
        for (const Adc& adc : list)
            items.Add(AdcItem{.name = adc.name, .value = adc.value, .min = adc.min, .max = adc.max});
    };
    add_adcs(kBaseAdcs);
    if (HasLaterAdcs(device_type)) add_adcs(kLaterAdcs);
    // A count other than 1 selects the four-chip texts and the QZUQ name.
    const bool one_chip = board.ChipCount() == 1;
    items.Add(VersionItem{.name = "AppCode", .text = kKolpAppCode});
    items.Add(VersionItem{.name = "KOLP", .text = one_chip ? kKolpBackEndOneChip : kKolpBackEndFourChips});
    items.Add(VersionItem{.name = one_chip ? "SZUQ" : "QZUQ", .text = kKolpFrontEnd});
    items.Add(VersionItem{.name = "Timepix", .text = kKolpTimepixIp});
    // The bias is measured both at its source and at the chips.
    board.SetBiasListener([&items](float volts) {
        // Both names come from kBaseAdcs, so they exist for every device type by the time the
        // listener is set.
        items.SetAdcValue("U_BIAS", volts);
        items.SetAdcValue("TPX_BIAS", volts);
    });
}

}  // namespace vexo_emu

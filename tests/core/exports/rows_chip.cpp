// Chips, DACs, sense DAC, thresholds, modes and polarity.
#include "export_rows.hpp"
#include "vexo/chip.h"
#include "vexo/chip_dac.h"
#include "vexo/chip_mode.h"
#include "vexo/chip_sensedac.h"
#include "vexo/threshold.h"

namespace exports_test {

using namespace vexo_sdkcpp;

#define FN(f) #f, f

std::vector<Row> ChipRows() {
    return {
        Row{.function = "vexo_chip_refresh",
            .remove = Unsupported<IChipIdentifiable>(),
            .arrange = [](kit::Script&) {},
            .call = OnContext([](vexo_ctx_t* c, Args&) { return vexo_chip_refresh(c); }),
            .calls = {"RefreshChips()"},
            .verify = [](const Args&) {}},
        CountRow<IChipIdentifiable>(FN(vexo_chip_count), "GetChipCount"),
        IdRow<IChipIdentifiable>(FN(vexo_chip_id), "chip_id_", "GetChipId"),
        // The chip index is not used: the polarity belongs to the whole detector.
        Row{.function = "vexo_chip_get_polarity",
            .pointers = {"polarity_"},
            .remove = Unsupported<IChipModes>(),
            .arrange = [](kit::Script& s) { s.Returns("GetChipPolarity", 1); },
            .call = OnContext([](vexo_ctx_t* c, Args& a) {
                return vexo_chip_get_polarity(c, 5, a.Out<vexo_chip_polarity_t>());
            }),
            .calls = {"GetChipPolarity()"},
            .verify = [](const Args& a) { EXPECT_EQ(a.Get<vexo_chip_polarity_t>(0), negative_polarity); }},
        Row{.function = "vexo_chip_set_polarity",
            .remove = Unsupported<IChipModes>(),
            .arrange = [](kit::Script&) {},
            .call = OnContext([](vexo_ctx_t* c, Args&) { return vexo_chip_set_polarity(c, 7, negative_polarity); }),
            .calls = {"SetChipPolarity(1)"},
            .verify = [](const Args&) {}},

        CountRow<IChipDacs>(FN(vexo_chip_dac_count), "GetDacCount"),
        IdRow<IChipDacs>(FN(vexo_chip_dac_name), "dac_", "GetDacName"),
        ValueOfRow<IChipDacs>(FN(vexo_chip_dac_value_get), "dac_", "value_", "GetDacValue", 311, 311),
        SetterRow<IChipDacs>(FN(vexo_chip_dac_value_set), "dac_", "SetDacValue", 1023, "1023"),
        PairOfRow<IChipDacs>(FN(vexo_chip_dac_limits), "dac_", "GetDacLimits", 0, 511),

        CountRow<IChipSenseDacs>(FN(vexo_chip_sense_dac_count), "SenseDacCount"),
        IdRow<IChipSenseDacs>(FN(vexo_chip_sense_dac_name), "sense_dac_", "GetSenseDacName"),
        ActionRow<IChipSenseDacs>(FN(vexo_chip_sense_dac_sel), "sense_dac_", "SelSenseDac"),

        CountRow<IThreshold>(FN(vexo_chip_threshold_count), "GetThresholdCount"),
        IdRow<IThreshold>(FN(vexo_chip_threshold_id), "thl_id_", "GetThresholdName"),
        FlagOfRow<IThreshold>(FN(vexo_chip_threshold_is_calibrated), "thl_id_", "calibrated_", "IsThresholdCalibrated"),
        ValueOfRow<IThreshold>(FN(vexo_chip_threshold_get), "thl_id_", "electron_volts_", "GetThresholdValue", 5.75f,
                               5.75f),
        SetterRow<IThreshold>(FN(vexo_chip_threshold_set), "thl_id_", "SetThresholdValue", 8.5f, "8.5"),
        Row{.function = "vexo_chip_threshold_range",
            .pointers = {"thl_id_", "min_", "max_", "noise_"},
            .remove = Unsupported<IThreshold>(),
            .arrange = [](kit::Script& s) {
                s.Returns("GetThresholdRange", std::tuple<float, float, float>(0.0f, 61.5f, 0.75f));
            },
            .call = OnContext([](vexo_ctx_t* c, Args& a) {
                return Apply(vexo_chip_threshold_range, std::tuple{c, a.Text("name-1"), a.Out<float>(), a.Out<float>(), a.Out<float>()});
            }),
            .calls = {"GetThresholdRange(\"name-1\")"},
            .verify = [](const Args& a) {
                EXPECT_EQ(a.Get<float>(1), 0.0f);
                EXPECT_EQ(a.Get<float>(2), 61.5f);
                EXPECT_EQ(a.Get<float>(3), 0.75f);
            }},
        ValueOfRow<IThreshold>(FN(vexo_chip_threshold_raw_get), "thl_id_", "value_", "GetRawThresholdValue", 1200, 1200),
        SetterRow<IThreshold>(FN(vexo_chip_threshold_raw_set), "thl_id_", "SetRawThresholdValue", 2911, "2911"),
        PairOfRow<IThreshold>(FN(vexo_chip_threshold_raw_range), "thl_id_", "GetRawThresholdRange", 0, 2911),

        CountRow<IChipModes>(FN(vexo_chip_mode_count), "GetAcquisitionModeCount"),
        IdRow<IChipModes>(FN(vexo_chip_mode_id), "mode_", "GetAcquisitionModeName"),
        ActionRow<IChipModes>(FN(vexo_chip_mode_select), "mode_", "SelectAcquisitionMode"),
        Row{.function = "vexo_chip_mode_select_ex",
            .pointers = {"mode_", "params_"},
            .remove = Unsupported<IChipModes>(),
            .arrange = [](kit::Script&) {},
            .call = OnContext([](vexo_ctx_t* c, Args& a) {
                return Apply(vexo_chip_mode_select_ex, std::tuple{c, a.Text("0:tpx3-binned-packets"), a.InOut(scan_params{256, 256, 25})});
            }),
            .calls = {"SelectAcquisitionModeEx(\"0:tpx3-binned-packets\", ptr)"},
            .verify = [](const Args&) {}},
    };
}

}  // namespace exports_test

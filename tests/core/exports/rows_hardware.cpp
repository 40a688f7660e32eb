// Boards, bias, cooling, trigger and external synchronisation.
#include "export_rows.hpp"
#include "vexo/bias.h"
#include "vexo/board.h"
#include "vexo/cooling.h"
#include "vexo/pacer.h"
#include "vexo/trigger.h"

namespace exports_test {

using namespace vexo_sdkcpp;

#define FN(f) #f, f

std::vector<Row> HardwareRows() {
    return {
        CountRow<IBoardManager>(FN(vexo_board_count), "GetBoardCount"),
        IdRow<IBoardManager>(FN(vexo_board_id), "board_id_", "GetBoardId"),
        ActionRow<IBoardManager>(FN(vexo_board_power_on), "board_id_", "BoardPowerOn"),
        ActionRow<IBoardManager>(FN(vexo_board_power_off), "board_id_", "BoardPowerOff"),
        FlagOfRow<IBoardManager>(FN(vexo_board_is_powered), "board_id_", "powered_", "IsBoardPowered"),

        CountRow<IBiasManager>(FN(vexo_bias_supply_count), "GetBiasSupplyCount"),
        IdRow<IBiasManager>(FN(vexo_bias_supply_id), "bias_id_", "GetBiasSupplyId"),
        // The measured voltage, not the set point.
        ValueOfRow<IBiasManager>(FN(vexo_bias_get), "bias_id_", "volts_", "GetActualBiasVoltage", 49.5f, 49.5f),
        SetterRow<IBiasManager>(FN(vexo_bias_set), "bias_id_", "SetDesiredBiasVoltage", 60.25f, "60.25"),
        PairOfRow<IBiasManager>(FN(vexo_bias_range), "bias_id_", "GetBiasVoltageRange", -5.0f, 200.0f),

        CountRow<ICoolingManager>(FN(vexo_cooling_count), "GetCoolingCount"),
        IdRow<ICoolingManager>(FN(vexo_cooling_id), "cooling_id_", "GetCoolingId"),
        TextOfRow<ICoolingManager>(FN(vexo_cooling_value_unit), "cooling_id_", "unit_", "GetCoolingValueUnit"),
        ValueOfRow<ICoolingManager>(FN(vexo_cooling_get_actual), "cooling_id_", "value_", "GetCoolingActualValue",
                                    21.5f, 21.5f),
        ValueOfRow<ICoolingManager>(FN(vexo_cooling_get_desired), "cooling_id_", "value_", "GetCoolingDesiredValue",
                                    18.0f, 18.0f),
        SetterRow<ICoolingManager>(FN(vexo_cooling_set_desired), "cooling_id_", "SetCoolingDesiredValue", -3.5f, "-3.5"),
        PairOfRow<ICoolingManager>(FN(vexo_cooling_limits), "cooling_id_", "GetCoolingLimits", 5.0f, 35.0f),

        CountRow<ITriggerManager>(FN(vexo_trigger_mode_count), "GetTriggerModeCount"),
        IdRow<ITriggerManager>(FN(vexo_trigger_mode_id), "trigger_mode_", "GetTriggerModeId"),
        ActionRow<ITriggerManager>(FN(vexo_trigger_mode_select), "trigger_mode_", "SelectTriggerMode"),
        Row{.function = "vexo_trigger_set_shutter_duration",
            .remove = Unsupported<IShutterDurationSetter>(),
            .arrange = [](kit::Script&) {},
            .call = OnContext([](vexo_ctx_t* c, Args&) { return vexo_trigger_set_shutter_duration(c, 0.25f); }),
            .calls = {"SetShutterDuration(0.25)"},
            .verify = [](const Args&) {}},
        Row{.function = "vexo_trigger",
            .remove = Unsupported<IShutterTrigger>(),
            .arrange = [](kit::Script&) {},
            .call = OnContext([](vexo_ctx_t* c, Args&) { return vexo_trigger(c); }),
            .calls = {"TriggerShutter()"},
            .verify = [](const Args&) {}},

        CountRow<IExternalSyncOptionManager>(FN(vexo_pacer_option_count), "GetPacerOptionCount"),
        IdRow<IExternalSyncOptionManager>(FN(vexo_pacer_option_id), "pacer_opt_", "GetPacerOptionId"),
        ActionRow<IExternalSyncOptionManager>(FN(vexo_pacer_option_select), "pacer_opt_", "SelectPacerOption"),
    };
}

}  // namespace exports_test

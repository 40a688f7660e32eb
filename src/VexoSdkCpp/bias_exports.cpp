// The bias exports (contract: vexo/bias.h).
#include <string_view>
#include <utility>

#include "vexo/bias.h"
#include "vexo_sdkcpp/call_frame.hpp"
#include "vexo_sdkcpp/hardware.hpp"

using vexo_sdkcpp::IBiasManager;

extern "C" {

VEXO_API int vexo_bias_supply_count(vexo_ctx_t* ctx, int* count_) {
    return vexo::CallService<IBiasManager>(ctx, __func__, {VEXO_ARG(count_)}, [&](IBiasManager& bias) {
        const int count = bias.GetBiasSupplyCount();
        *count_ = count;
    });
}

// Just the data pointer of the view is handed out, so the manager must return null-terminated text
// that stays alive after the call.
VEXO_API int vexo_bias_supply_id(vexo_ctx_t* ctx, int index, const char** bias_id_) {
    return vexo::CallService<IBiasManager>(ctx, __func__, {VEXO_ARG(bias_id_)}, [&](IBiasManager& bias) {
        const std::string_view id = bias.GetBiasSupplyId(index);
        *bias_id_ = id.data();
    });
}

// Reports the actual voltage, while vexo_bias_set passes on a desired one, so a value read back
// can differ from the value set.
VEXO_API int vexo_bias_get(vexo_ctx_t* ctx, const char* bias_id_, float* volts_) {
    return vexo::CallService<IBiasManager>(ctx, __func__, {VEXO_ARG(bias_id_), VEXO_ARG(volts_)},
                                           [&](IBiasManager& bias) {
                                               const float volts = bias.GetActualBiasVoltage(bias_id_);
                                               *volts_ = volts;
                                           });
}

VEXO_API int vexo_bias_set(vexo_ctx_t* ctx, const char* bias_id_, float volts) {
    return vexo::CallService<IBiasManager>(ctx, __func__, {VEXO_ARG(bias_id_)},
                                           [&](IBiasManager& bias) {
                                               // NaN compares false with any bound, so a plain
                                               // range check further on could let it pass; NaN and
                                               // infinity are therefore refused before the manager
                                               // is called.
                                               vexo::ThrowOutOfRangeWhenNotFinite(volts, "Bias voltage");
                                               bias.SetDesiredBiasVoltage(bias_id_, volts);
                                           });
}

// Both bounds come from one call and therefore belong together; if it throws, neither output is
// written. A caller can use them to choose a voltage beforehand, as vexo_bias_set itself does not
// compare with this range here.
VEXO_API int vexo_bias_range(vexo_ctx_t* ctx, const char* bias_id_, float* min_, float* max_) {
    return vexo::CallService<IBiasManager>(ctx, __func__, {VEXO_ARG(bias_id_), VEXO_ARG(min_), VEXO_ARG(max_)},
                                           [&](IBiasManager& bias) {
                                               const std::pair<float, float> range = bias.GetBiasVoltageRange(bias_id_);
                                               *min_ = range.first;
                                               *max_ = range.second;
                                           });
}

}  // extern "C"

// The cooling exports (contract: vexo/cooling.h).
#include <string_view>
#include <utility>

#include "vexo/cooling.h"
#include "vexo_sdkcpp/call_frame.hpp"
#include "vexo_sdkcpp/hardware.hpp"

using vexo_sdkcpp::ICoolingManager;

extern "C" {

VEXO_API int vexo_cooling_count(vexo_ctx_t* ctx, int* count_) {
    return vexo::CallService<ICoolingManager>(ctx, __func__, {VEXO_ARG(count_)}, [&](ICoolingManager& cooling) {
        // Held in a local first, so that *count_ changes only when the manager has answered.
        const int count = cooling.GetCoolingCount();
        *count_ = count;
    });
}

VEXO_API int vexo_cooling_id(vexo_ctx_t* ctx, int index, const char** cooling_id_) {
    return vexo::CallService<ICoolingManager>(ctx, __func__, {VEXO_ARG(cooling_id_)}, [&](ICoolingManager& cooling) {
        // The id is lent, not copied: the caller gets the manager's own null-terminated text and
        // must not free it. The range of the index is left to the manager.
        const std::string_view id = cooling.GetCoolingId(index);
        *cooling_id_ = id.data();
    });
}

VEXO_API int vexo_cooling_value_unit(vexo_ctx_t* ctx, const char* cooling_id_, const char** unit_) {
    return vexo::CallService<ICoolingManager>(ctx, __func__, {VEXO_ARG(cooling_id_), VEXO_ARG(unit_)},
                                              [&](ICoolingManager& cooling) {
                                                  // The unit belongs to one cooling id, so a caller
                                                  // showing values of several coolings asks for it per
                                                  // id.
                                                  const std::string_view unit = cooling.GetCoolingValueUnit(cooling_id_);
                                                  *unit_ = unit.data();
                                              });
}

VEXO_API int vexo_cooling_get_actual(vexo_ctx_t* ctx, const char* cooling_id_, float* value_) {
    return vexo::CallService<ICoolingManager>(ctx, __func__, {VEXO_ARG(cooling_id_), VEXO_ARG(value_)},
                                              [&](ICoolingManager& cooling) {
                                                  // This is the actual value, which is separate from
                                                  // the set point read by vexo_cooling_get_desired;
                                                  // the two may differ.
                                                  const float value = cooling.GetCoolingActualValue(cooling_id_);
                                                  *value_ = value;
                                              });
}

VEXO_API int vexo_cooling_get_desired(vexo_ctx_t* ctx, const char* cooling_id_, float* value_) {
    return vexo::CallService<ICoolingManager>(ctx, __func__, {VEXO_ARG(cooling_id_), VEXO_ARG(value_)},
                                              [&](ICoolingManager& cooling) {
                                                  // Reads back the set point as the manager reports
                                                  // it, not as it was last passed in by the caller.
                                                  const float value = cooling.GetCoolingDesiredValue(cooling_id_);
                                                  *value_ = value;
                                              });
}

VEXO_API int vexo_cooling_set_desired(vexo_ctx_t* ctx, const char* cooling_id_, float value) {
    return vexo::CallService<ICoolingManager>(ctx, __func__, {VEXO_ARG(cooling_id_)}, [&](ICoolingManager& cooling) {
        // NaN and the infinities stop here with out_of_range, which translates to kOutOfRange, and
        // the old set point stays. The test sits inside the lambda, so the service and cooling_id_
        // are dealt with first: a device without cooling reports that and not the bad number.
        vexo::ThrowOutOfRangeWhenNotFinite(value, "Cooling set point");
        // A finite value goes on without a comparison with vexo_cooling_limits, so the limits are
        // the manager's to apply.
        cooling.SetCoolingDesiredValue(cooling_id_, value);
    });
}

VEXO_API int vexo_cooling_limits(vexo_ctx_t* ctx, const char* cooling_id_, float* min_, float* max_) {
    return vexo::CallService<ICoolingManager>(ctx, __func__, {VEXO_ARG(cooling_id_), VEXO_ARG(min_), VEXO_ARG(max_)},
                                              [&](ICoolingManager& cooling) {
                                                  // Both limits come from one call, first the minimum
                                                  // and then the maximum. If it throws, neither output
                                                  // is written, so the caller never sees half a range.
                                                  const std::pair<float, float> limits = cooling.GetCoolingLimits(cooling_id_);
                                                  *min_ = limits.first;
                                                  *max_ = limits.second;
                                              });
}

}  // extern "C"

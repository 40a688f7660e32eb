// The trigger exports (contract: vexo/trigger.h). Three interfaces: a model may offer the
// trigger modes without a settable shutter or a software trigger.
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "vexo/trigger.h"
#include "vexo_sdkcpp/call_frame.hpp"
#include "vexo_sdkcpp/hardware.hpp"

using vexo_sdkcpp::IShutterDurationSetter;
using vexo_sdkcpp::IShutterTrigger;
using vexo_sdkcpp::ITriggerManager;

extern "C" {

// The count goes through a local first, so a getter that throws leaves *count_ as it was.
VEXO_API int vexo_trigger_mode_count(vexo_ctx_t* ctx, int* count_) {
    return vexo::CallService<ITriggerManager>(ctx, __func__, {VEXO_ARG(count_)}, [&](ITriggerManager& triggers) {
        const int count = triggers.GetTriggerModeCount();
        *count_ = count;
    });
}

// index is passed on as it came; checking its range is left to GetTriggerModeId. Only the view's
// pointer reaches the caller, not its length, so the text must end in a zero byte and outlive this
// call.
VEXO_API int vexo_trigger_mode_id(vexo_ctx_t* ctx, int index, const char** trigger_mode_) {
    return vexo::CallService<ITriggerManager>(ctx, __func__, {VEXO_ARG(trigger_mode_)}, [&](ITriggerManager& triggers) {
        const std::string_view id = triggers.GetTriggerModeId(index);
        *trigger_mode_ = id.data();
    });
}

VEXO_API int vexo_trigger_mode_select(vexo_ctx_t* ctx, const char* trigger_mode_) {
    return vexo::CallService<ITriggerManager>(ctx, __func__, {VEXO_ARG(trigger_mode_)},
                                              [&](ITriggerManager& triggers) { triggers.SelectTriggerMode(trigger_mode_); });
}

// With no pointer argument the check list is empty. The value checks sit inside the lambda, so
// what they throw is raised within CallService, as a failure of the device call would be.
VEXO_API int vexo_trigger_set_shutter_duration(vexo_ctx_t* ctx, float seconds) {
    return vexo::CallService<IShutterDurationSetter>(ctx, __func__, {}, [&](IShutterDurationSetter& shutter) {
        // Must come before the sign test: NaN < 0.0f is false, so NaN would pass that test, and so
        // would positive infinity. Zero passes both checks.
        vexo::ThrowOutOfRangeWhenNotFinite(seconds, "Shutter duration");
        // A negative time has no meaning for any device: refused, not clamped.
        if (seconds < 0.0f) throw std::out_of_range(fmt::format("Shutter duration is negative: {}", seconds));
        shutter.SetShutterDuration(seconds);
    });
}

VEXO_API int vexo_trigger(vexo_ctx_t* ctx) {
    return vexo::CallService<IShutterTrigger>(ctx, __func__, {}, [&](IShutterTrigger& shutter) { shutter.TriggerShutter(); });
}

}  // extern "C"

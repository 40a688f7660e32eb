// The C interface's acquisition controls: the first family's trigger input and the second
// family's frame pacing and streaming state.
#include <chrono>

#include "c_guard.hpp"
#include "vexo_emu/brindak.hpp"
#include "vexo_emu/detector.hpp"

using vexo_emu::c_api::DeviceOf;
using vexo_emu::c_api::Guard;

extern "C" {

// Turns the armed mode into a fixed number for C callers, who cannot see the enum: 0 for none,
// then 1 to 3. These numbers belong to the interface and do not depend on the enum's own values.
int vexo_emu_trigger_armed(vexo_emu_t* emu, int device) {
    return Guard(
        [&] {
            switch (DeviceOf(emu, device).TriggerInput().ArmedMode()) {
            case vexo_emu::BrindakTriggerInput::Mode::none: return 0;
            case vexo_emu::BrindakTriggerInput::Mode::one_pulse: return 1;
            case vexo_emu::BrindakTriggerInput::Mode::level: return 2;
            case vexo_emu::BrindakTriggerInput::Mode::edge: return 3;
            }
            // Reached only if the mode is none of the four above; it then counts as not armed.
            return 0;
        },
        -1);
}

int vexo_emu_kolp_set_frame_interval(vexo_emu_t* emu, int device, uint32_t microseconds) {
    return Guard(
        [&] {
            DeviceOf(emu, device).Kolp().SetFrameInterval(std::chrono::microseconds(microseconds));
            return 0;
        },
        -1);
}

int vexo_emu_kolp_frames_running(vexo_emu_t* emu, int device) {
    // The result is 1 or 0, with -1 for a failure such as a null emulator.
    return Guard([&] { return DeviceOf(emu, device).Kolp().Running() ? 1 : 0; }, -1);
}

}  // extern "C"

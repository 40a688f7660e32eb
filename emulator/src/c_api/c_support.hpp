// What every source of the emulator's C interface shares: the per-thread text of the last
// failure, the guard that turns a failure into the C result, and the device by index.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

#include "vexo_base/exception_text.hpp"
#include "vexo_emu/emulator.hpp"
#include "vexo_emu/emulator_c.h"

struct vexo_emu_handle {
    vexo_emu::Emulator emulator;
    std::string root;
};

namespace vexo_emu::c_api {

// The calling thread's text of its last failure ("" after a call that succeeded).
std::string& LastError();

// Runs `f` and returns its result; a failure gives `failure` and leaves its text.
template <typename F>
auto Guard(F&& f, decltype(f()) failure) -> decltype(f()) {
    try {
        LastError().clear();
        return f();
    } catch (...) {
        LastError() = vexo::DescribeException(std::current_exception(), "unknown failure");
    }
    return failure;
}

inline Device& DeviceOf(vexo_emu_t* emu, int device) {
    if (emu == nullptr) throw std::invalid_argument("emulator is null");
    if (device < 0) throw std::out_of_range("device index is negative");
    return emu->emulator.At(static_cast<std::size_t>(device));
}

}  // namespace vexo_emu::c_api

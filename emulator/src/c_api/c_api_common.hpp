// What every source file of the C interface shares: the emulator handle, the guard that turns a
// failure into -1 (or NULL) and the calling thread's last-error text, and the device lookup.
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

// The calling thread's last failure (vexo_emu_last_error).
std::string& LastError();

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

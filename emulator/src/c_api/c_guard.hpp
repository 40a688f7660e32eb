// What every source file of the C interface shares: the per-thread failure text and the guard
// that turns an exception into it, and the lookup of a device by index.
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

// The text of the calling thread's last failure ("" after a success).
inline thread_local std::string t_last_error;

template <typename F>
auto Guard(F&& f, decltype(f()) failure) -> decltype(f()) {
    try {
        t_last_error.clear();
        return f();
    } catch (...) {
        t_last_error = vexo::DescribeException(std::current_exception(), "unknown failure");
    }
    return failure;
}

inline vexo_emu::Device& DeviceOf(vexo_emu_t* emu, int device) {
    if (emu == nullptr) throw std::invalid_argument("emulator is null");
    if (device < 0) throw std::out_of_range("device index is negative");
    return emu->emulator.At(static_cast<std::size_t>(device));
}

}  // namespace vexo_emu::c_api

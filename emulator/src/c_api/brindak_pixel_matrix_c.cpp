// The C interface to the first family's pixel matrix (vexo_emu/brindak_pixel_matrix.hpp).
#include <algorithm>
#include <cstring>
#include <vector>

#include "c_guard.hpp"

using vexo_emu::c_api::DeviceOf;
using vexo_emu::c_api::Guard;

extern "C" {

// Returns the full matrix size even when fewer bytes were copied, so a call with a null buffer and
// capacity 0 asks for the size. With a capacity of 40 and a matrix of 100 bytes, 40 are copied and
// 100 is returned.
long vexo_emu_pixel_matrix_get(vexo_emu_t* emu, int device, void* buffer, size_t capacity) {
    return Guard(
        [&] {
            if (buffer == nullptr && capacity > 0) throw std::invalid_argument("buffer is null");
            // Kept in a local so that the bytes copied and the size returned belong to the same
            // state.
            const std::vector<std::uint8_t> matrix = DeviceOf(emu, device).PixelMatrix().Matrix();
            if (!matrix.empty() && capacity > 0) std::memcpy(buffer, matrix.data(), std::min(capacity, matrix.size()));
            return static_cast<long>(matrix.size());
        },
        -1L);
}

// A count of 0 or more is a real answer; -1 stands for failure.
int vexo_emu_pixel_matrix_loads(vexo_emu_t* emu, int device) {
    return Guard([&] { return DeviceOf(emu, device).PixelMatrix().Loads(); }, -1);
}

int vexo_emu_pixel_matrix_read_backs(vexo_emu_t* emu, int device) {
    return Guard([&] { return DeviceOf(emu, device).PixelMatrix().ReadBacks(); }, -1);
}

int vexo_emu_pixel_matrix_corrupt(vexo_emu_t* emu, int device, size_t pixel) {
    return Guard(
        [&] {
            // Valid pixels run from 0 to kPixels - 1. Tested before the device lookup, so a bad
            // pixel is refused whatever the device.
            if (pixel >= vexo_emu::BrindakPixelMatrix::kPixels) throw std::out_of_range("pixel out of range");
            DeviceOf(emu, device).PixelMatrix().CorruptPixel(pixel);
            return 0;
        },
        -1);
}

int vexo_emu_pixel_matrix_drop_last(vexo_emu_t* emu, int device, size_t pixels) {
    return Guard(
        [&] {
            DeviceOf(emu, device).PixelMatrix().DropLastPixels(pixels);
            return 0;
        },
        -1);
}

int vexo_emu_pixel_matrix_answer_empty(vexo_emu_t* emu, int device) {
    return Guard(
        [&] {
            DeviceOf(emu, device).PixelMatrix().AnswerEmpty();
            return 0;
        },
        -1);
}

}  // extern "C"

// Conversions of floating-point values from devices and callers to int, which the language
// leaves undefined for NaN, infinities and values beyond int.
#pragma once

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

namespace vexo {

// Toward zero; nullopt for NaN, an infinity or a value whose integer part does not fit an int.
// The bounds are compared in floating point, before any conversion.
inline std::optional<int> TruncateToInt(double value) {
    if (!(value > -2147483649.0 && value < 2147483648.0)) return std::nullopt;
    return static_cast<int>(value);
}

// A device's reading as an int: toward zero, clamped to int's range; NaN is refused with
// std::runtime_error, since no int stands for it.
inline int TruncateClampToInt(float value) {
    if (std::isnan(value)) throw std::runtime_error("monitor value is not a number");
    if (value >= 2147483648.0f) return std::numeric_limits<int>::max();
    if (value <= -2147483648.0f) return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

}  // namespace vexo

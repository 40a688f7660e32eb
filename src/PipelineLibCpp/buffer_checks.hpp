// Checks every handler makes on a buffer before reading it.
#pragma once

#include <cstddef>
#include <stdexcept>

namespace vexo_pipeline::detail {

// A negative size or a missing buffer with a positive size would make the decoders read
// outside any buffer.
inline void CheckBuffer(const std::byte* data, int size) {
    if (size < 0) throw std::invalid_argument("Negative buffer size");
    if (size > 0 && data == nullptr) throw std::invalid_argument("Buffer is missing");
}

}  // namespace vexo_pipeline::detail

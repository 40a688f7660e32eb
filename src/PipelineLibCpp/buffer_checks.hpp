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

// A stream's full-transfer size as the pipelines take it (none for a size below zero).
inline std::size_t FullBlockBytes(int fullTransferBytes) {
    return fullTransferBytes > 0 ? static_cast<std::size_t>(fullTransferBytes) : 0;
}

}  // namespace vexo_pipeline::detail

// Received-buffer stand-ins: heap buffers with the same headroom in front of the data that the
// first family's stream gives (vexo::kPacketBufferHeadroom), freed by a plain function like the stream's.
// Every buffer is tracked, so a test can check that each was freed exactly once.
#pragma once

#include <cstddef>
#include <span>

#include "vexo_base/data_buffer.hpp"

namespace vexo_test {

using vexo::DataBuffer;

// A new tracked buffer holding a copy of `bytes` (at least one byte is allocated).
DataBuffer MakeBuffer(std::span<const std::byte> bytes);

struct BufferCounts {
    std::size_t made = 0;
    std::size_t freed = 0;
    // Frees of a pointer that is not a live tracked buffer (a second free, or a foreign one).
    std::size_t badFrees = 0;
    std::size_t Live() const { return made - freed; }
};

BufferCounts GetBufferCounts();
void ResetBufferCounts();

}  // namespace vexo_test

// A received buffer and the room in front of it. The stream that fills a buffer frees it, so
// the buffer carries its release function; every layer that passes one on uses this type.
#pragma once

#include <cstddef>
#include <memory>

namespace vexo {

using DataBuffer = std::unique_ptr<std::byte, void (*)(std::byte*)>;

// First-family packet buffers are allocated with this many bytes in front of the first packet,
// owned by the buffer, for the packet decoder. The pointer handed on points past them.
inline constexpr std::size_t kPacketBufferHeadroom = 32;

// A block of `size` bytes behind the headroom: returns the pointer to the bytes, or nullptr
// when the memory is not there (the callers run where throwing is not allowed).
std::byte* AllocateWithHeadroom(std::size_t size) noexcept;

// Frees what AllocateWithHeadroom returned; a release function for DataBuffer.
void FreeWithHeadroom(std::byte* data) noexcept;

}  // namespace vexo

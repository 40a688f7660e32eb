// A received buffer and the room in front of it. The stream that fills a buffer frees it, so
// the buffer carries its release function; every layer that passes one on uses this type.
#pragma once

#include <cstddef>
#include <memory>

#include "vexo_base/block_arena.hpp"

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

// The same from PacketBufferArena, for the buffers a stream fills at a high rate: released
// buffers are reused warm instead of being mapped and faulted in again. Freed by
// FreePooledWithHeadroom. (Built with AddressSanitizer, both come from the heap, exactly
// sized, so that a read past a buffer's end is still seen.)
std::byte* AllocatePooledWithHeadroom(std::size_t size) noexcept;
void FreePooledWithHeadroom(std::byte* data) noexcept;

// Where the pooled buffers come from; KeepWarm on it keeps released buffers between
// acquisitions.
BlockArena& PacketBufferArena();

}  // namespace vexo

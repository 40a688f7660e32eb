#include "vexo_base/data_buffer.hpp"

#include <limits>
#include <new>

namespace vexo {

std::byte* AllocateWithHeadroom(std::size_t size) noexcept {
    if (size > std::numeric_limits<std::size_t>::max() - kPacketBufferHeadroom) return nullptr;
    auto* block = new (std::nothrow) std::byte[kPacketBufferHeadroom + size];
    return block == nullptr ? nullptr : block + kPacketBufferHeadroom;
}

void FreeWithHeadroom(std::byte* data) noexcept {
    if (data != nullptr) delete[] (data - kPacketBufferHeadroom);
}

}  // namespace vexo

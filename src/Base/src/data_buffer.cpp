#include "vexo_base/data_buffer.hpp"

#include <limits>
#include <new>

namespace vexo {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif

// Room for every buffer an acquisition can have at once; only the cache is kept.
constexpr std::size_t kPacketBufferCapacity = std::size_t{1} << 40;
// Eight full first-family transfers: the swing between the buffers that the transfers, the
// queues and the pipeline's tokens hold at the busiest and at the quietest moment.
constexpr std::size_t kPacketBufferCache = std::size_t{8} << 22;

}  // namespace

BlockArena& PacketBufferArena() {
    static BlockArena arena(kPacketBufferCapacity, kPacketBufferCache);
    return arena;
}

std::byte* AllocateWithHeadroom(std::size_t size) noexcept {
    if (size > std::numeric_limits<std::size_t>::max() - kPacketBufferHeadroom) return nullptr;
    auto* block = new (std::nothrow) std::byte[kPacketBufferHeadroom + size];
    return block == nullptr ? nullptr : block + kPacketBufferHeadroom;
}

void FreeWithHeadroom(std::byte* data) noexcept {
    if (data != nullptr) delete[] (data - kPacketBufferHeadroom);
}

std::byte* AllocatePooledWithHeadroom(std::size_t size) noexcept {
    if (!kPooled) return AllocateWithHeadroom(size);
    if (size > kPacketBufferCapacity) return nullptr;
    std::byte* block = PacketBufferArena().Allocate(kPacketBufferHeadroom + size);
    return block == nullptr ? nullptr : block + kPacketBufferHeadroom;
}

void FreePooledWithHeadroom(std::byte* data) noexcept {
    if (!kPooled) return FreeWithHeadroom(data);
    if (data != nullptr) PacketBufferArena().Deallocate(data - kPacketBufferHeadroom);
}

}  // namespace vexo

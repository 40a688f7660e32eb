/*
 * Takes packet arrays from the process-wide Arena, gives them back, and raises the decoder's
 * errors. The Arena wants the byte count again on return, so PacketArray keeps its capacity beside
 * the pointer.
 */
#include "Tpx3Pipeline/RawPacketConverter/dd_toa_tot.hpp"

#include <new>
#include <string>

namespace Tpx3Pipeline::RawPacketConverter::DdToaTot {

void* Packet::operator new[](std::size_t bytes) {
    std::byte* block = ArenaAllocatorSingleton::GetInstance().Allocate(bytes);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void Packet::operator delete[](void* block, std::size_t bytes) noexcept {
    ArenaAllocatorSingleton::GetInstance().Deallocate(static_cast<std::byte*>(block), bytes);
}

PacketArray::PacketArray(std::size_t capacity) {
    // No block for capacity 0: data_ stays null, which Release skips.
    if (capacity == 0) return;
    std::byte* block = ArenaAllocatorSingleton::GetInstance().Allocate(capacity * sizeof(Packet));
    if (block == nullptr) throw std::bad_alloc();
    data_ = reinterpret_cast<Packet*>(block);
    capacity_ = capacity;
}

void PacketArray::Release() noexcept {
    if (data_ == nullptr) return;
    ArenaAllocatorSingleton::GetInstance().Deallocate(reinterpret_cast<std::byte*>(data_),
                                                      capacity_ * sizeof(Packet));
    // Cleared so that a second Release does nothing.
    data_ = nullptr;
    capacity_ = 0;
}

// Also ends the search for a shutter start when a buffer runs out without a control packet.
void ThrowBufferTooShort() {
    throw std::invalid_argument("Timpiex3 buffer is too short to contain a single packet");
}

namespace Intrinsics {

// DecodeBufferScalar catches this, saves the running ToA reached so far and rethrows.
void ThrowUnsupportedHeader(const char* kind) {
    throw std::runtime_error(std::string("Encountered Timepix3 packet with unsupported header ") + kind);
}

}  // namespace Intrinsics

}  // namespace Tpx3Pipeline::RawPacketConverter::DdToaTot

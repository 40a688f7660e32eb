#include "test_buffers.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

namespace vexo_test {

namespace {

std::mutex ledgerMutex;  // guards the three below
std::unordered_set<std::byte*> live;
BufferCounts counts;

void Release(std::byte* data) {
    {
        std::lock_guard lock(ledgerMutex);
        if (live.erase(data) == 0) {
            // Never free what is not ours to free: the count is the failure.
            ++counts.badFrees;
            return;
        }
        ++counts.freed;
    }
    vexo::FreeWithHeadroom(data);
}

}  // namespace

DataBuffer MakeBuffer(std::span<const std::byte> bytes) {
    std::byte* data = vexo::AllocateWithHeadroom(std::max<std::size_t>(bytes.size(), 1));
    if (data == nullptr) throw std::bad_alloc();
    // Headroom content is not data; fill it with control-packet-looking bytes so a decoder
    // that read it as packets would not go unnoticed.
    std::memset(data - vexo::kPacketBufferHeadroom, 0xFF, vexo::kPacketBufferHeadroom);
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    {
        std::lock_guard lock(ledgerMutex);
        live.insert(data);
        ++counts.made;
    }
    return DataBuffer(data, &Release);
}

BufferCounts GetBufferCounts() {
    std::lock_guard lock(ledgerMutex);
    return counts;
}

void ResetBufferCounts() {
    std::lock_guard lock(ledgerMutex);
    counts = BufferCounts{};
    counts.made = live.size();
}

}  // namespace vexo_test

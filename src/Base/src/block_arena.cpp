#include "Tpx3Pipeline/RawPacketConverter/arena.hpp"

#include <algorithm>
#include <new>

#include "Tpx3Pipeline/RawPacketConverter/huge_pages.hpp"

namespace Tpx3Pipeline::RawPacketConverter {

namespace {

// Each block starts with a header that records its real size, so a cached block larger than
// the request can be reused and still be returned to the system whole.
constexpr std::size_t kHeaderBytes = Arena::kAlignment;
// Sizes are rounded up so that buffers of nearly the same length share blocks.
constexpr std::size_t kGranule = std::size_t{64} << 10;

std::size_t& HeaderOf(std::byte* raw) noexcept { return *reinterpret_cast<std::size_t*>(raw); }

void FreeRaw(std::byte* raw) noexcept {
    ::operator delete(raw, std::align_val_t{Arena::kAlignment}, std::nothrow);
}

}  // namespace

Arena::Arena(std::size_t capacity, std::size_t cacheLimit)
    : capacity_(capacity), cacheLimit_(cacheLimit) {}

Arena::~Arena() {
    for (const CachedBlock& block : cache_) FreeRaw(block.raw);
}

std::size_t Arena::RawSizeFor(std::size_t n) noexcept {
    const std::size_t withHeader = n + kHeaderBytes;
    return (withHeader + kGranule - 1) / kGranule * kGranule;
}

std::byte* Arena::Allocate(std::size_t n) noexcept {
    if (n > capacity_) return nullptr;
    const std::size_t rawSize = RawSizeFor(n);
    std::byte* raw = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (bytesInUse_ + n > capacity_) return nullptr;
        // Best fit among the cached blocks, but never more than twice the need, so a small
        // request does not pin a full-buffer block.
        auto best = cache_.end();
        for (auto it = cache_.begin(); it != cache_.end(); ++it) {
            if (it->rawSize >= rawSize && it->rawSize <= 2 * rawSize &&
                (best == cache_.end() || it->rawSize < best->rawSize))
                best = it;
        }
        if (best != cache_.end()) {
            raw = best->raw;
            bytesCached_ -= best->rawSize;
            *best = cache_.back();
            cache_.pop_back();
        }
        bytesInUse_ += n;
        ++blocksInUse_;
    }
    if (raw == nullptr) {
        raw = static_cast<std::byte*>(
            ::operator new(rawSize, std::align_val_t{kAlignment}, std::nothrow));
        if (raw == nullptr) {
            std::lock_guard lock(mutex_);
            bytesInUse_ -= n;
            --blocksInUse_;
            return nullptr;
        }
        HeaderOf(raw) = rawSize;
        AdviseHugePages(raw, rawSize);
    }
    return raw + kHeaderBytes;
}

void Arena::Deallocate(std::byte* block, std::size_t n) noexcept {
    if (block == nullptr) return;
    std::byte* raw = block - kHeaderBytes;
    const std::size_t rawSize = HeaderOf(raw);
    std::vector<CachedBlock> surplus;
    {
        std::lock_guard lock(mutex_);
        bytesInUse_ -= n;
        --blocksInUse_;
        if (bytesCached_ + rawSize <= cacheLimit_) {
            cache_.push_back({raw, rawSize});
            bytesCached_ += rawSize;
            raw = nullptr;
        }
        // Nothing in flight any more (the acquisitions ended): keep only what the start of
        // the next one needs instead of the whole cache for the rest of the process.
        while (blocksInUse_ == 0 && cache_.size() > kBlocksKeptWhenIdle) {
            surplus.push_back(cache_.back());
            bytesCached_ -= cache_.back().rawSize;
            cache_.pop_back();
        }
    }
    if (raw != nullptr) FreeRaw(raw);
    for (const CachedBlock& spare : surplus) FreeRaw(spare.raw);
}

std::size_t Arena::BytesInUse() const {
    std::lock_guard lock(mutex_);
    return bytesInUse_;
}

std::size_t Arena::BytesCached() const {
    std::lock_guard lock(mutex_);
    return bytesCached_;
}

std::size_t Arena::BlocksInUse() const {
    std::lock_guard lock(mutex_);
    return blocksInUse_;
}

Arena& ArenaAllocatorSingleton::GetInstance() {
    static Arena arena(kCapacity);
    return arena;
}

}  // namespace Tpx3Pipeline::RawPacketConverter

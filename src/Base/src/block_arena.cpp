#include "vexo_base/block_arena.hpp"

#include <algorithm>
#include <iterator>
#include <new>

#include <sys/mman.h>

#include "vexo_base/huge_pages.hpp"

namespace vexo {

namespace {

// Each block starts with a header that records its real size, so a cached block larger than
// the request can be reused and still be returned to the system whole, and the size asked.
constexpr std::size_t kHeaderBytes = BlockArena::kAlignment;
// Sizes are rounded up so that buffers of nearly the same length share blocks.
constexpr std::size_t kGranule = std::size_t{64} << 10;

// Blocks from this size on are mapped from the system directly. The general heap would keep
// them after their release, spread over the heaps of the many threads that free them, so the
// process would hold far more than the arena's blocks in use and its cache; a mapping goes
// back whole the moment the arena lets it go, and the cache alone decides what stays warm.
// The sequential modes' received buffers (about 0.4 MB) are mapped too: after a change to
// another mode they would otherwise stay in the heap for good. Smaller blocks (a test's
// buffers) stay on the heap, where the sanitizers see past their ends.
constexpr std::size_t kMapFrom = std::size_t{256} << 10;

std::size_t& HeaderOf(std::byte* raw) noexcept { return *reinterpret_cast<std::size_t*>(raw); }
std::size_t& AskedOf(std::byte* raw) noexcept { return reinterpret_cast<std::size_t*>(raw)[1]; }

std::byte* AllocateRaw(std::size_t rawSize) noexcept {
    if (rawSize < kMapFrom)
        return static_cast<std::byte*>(::operator new(rawSize, std::align_val_t{BlockArena::kAlignment}, std::nothrow));
    void* p = ::mmap(nullptr, rawSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<std::byte*>(p);
}

void FreeRaw(std::byte* raw) noexcept {
    const std::size_t rawSize = HeaderOf(raw);
    if (rawSize < kMapFrom)
        ::operator delete(raw, std::align_val_t{BlockArena::kAlignment}, std::nothrow);
    else
        ::munmap(raw, rawSize);
}

}  // namespace

BlockArena::BlockArena(std::size_t capacity, std::size_t cacheLimit)
    : capacity_(capacity), cacheLimit_(cacheLimit) {}

BlockArena::~BlockArena() {
    for (const CachedBlock& block : cache_) FreeRaw(block.raw);
}

std::size_t BlockArena::RawSizeFor(std::size_t n) noexcept {
    const std::size_t withHeader = n + kHeaderBytes;
    return (withHeader + kGranule - 1) / kGranule * kGranule;
}

std::byte* BlockArena::Allocate(std::size_t n) noexcept {
    if (n > capacity_) return nullptr;
    const std::size_t rawSize = RawSizeFor(n);
    std::byte* raw = nullptr;
    // A few at a time, in room of their own: nothing here may throw.
    CachedBlock stale[8];
    std::size_t staleCount = 0;
    {
        std::lock_guard lock(mutex_);
        if (bytesInUse_ + n > capacity_) return nullptr;
        ++allocations_;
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
            rawInUse_ += best->rawSize;
            cache_.erase(best);  // the rest stay oldest first
        } else {
            rawInUse_ += rawSize;
        }
        peakRawInUse_ = std::max(peakRawInUse_, rawInUse_);
        bytesInUse_ += n;
        ++blocksInUse_;
        while (staleCount < std::size(stale) && staleCount < cache_.size() &&
               allocations_ - cache_[staleCount].cachedAt > kStaleAfterAllocations) {
            bytesCached_ -= cache_[staleCount].rawSize;
            stale[staleCount] = cache_[staleCount];
            ++staleCount;
        }
        cache_.erase(cache_.begin(), cache_.begin() + static_cast<std::ptrdiff_t>(staleCount));
    }
    for (std::size_t i = 0; i < staleCount; ++i) FreeRaw(stale[i].raw);
    if (raw == nullptr) {
        raw = AllocateRaw(rawSize);
        if (raw == nullptr) {
            std::lock_guard lock(mutex_);
            bytesInUse_ -= n;
            rawInUse_ -= rawSize;
            --blocksInUse_;
            return nullptr;
        }
        HeaderOf(raw) = rawSize;
        AdviseHugePages(raw, rawSize);
    }
    AskedOf(raw) = n;
    return raw + kHeaderBytes;
}

void BlockArena::Deallocate(std::byte* block) noexcept {
    if (block != nullptr) Deallocate(block, AskedOf(block - kHeaderBytes));
}

void BlockArena::Deallocate(std::byte* block, std::size_t n) noexcept {
    if (block == nullptr) return;
    std::byte* raw = block - kHeaderBytes;
    const std::size_t rawSize = HeaderOf(raw);
    std::vector<CachedBlock> surplus;
    {
        std::lock_guard lock(mutex_);
        bytesInUse_ -= n;
        rawInUse_ -= rawSize;
        --blocksInUse_;
        // Kept warm, the cache may hold what the busiest moment so far had in use: the next
        // acquisition then finds its whole working set, and the process never holds more
        // than that moment did.
        const std::size_t limit =
            warmHandles_ > 0 ? std::max(cacheLimit_, std::min(peakRawInUse_, kWarmCacheCeiling)) : cacheLimit_;
        if (rawSize <= limit) {
            // The block just released makes room for itself by letting the longest-cached ones
            // go: blocks of a size that the current work no longer asks for (another mode's
            // arrays) would otherwise hold the cache for good, and every block of the sizes in
            // use would be mapped and faulted in afresh.
            std::size_t evict = 0;
            while (bytesCached_ + rawSize > limit) {
                bytesCached_ -= cache_[evict].rawSize;
                surplus.push_back(cache_[evict++]);
            }
            cache_.erase(cache_.begin(), cache_.begin() + static_cast<std::ptrdiff_t>(evict));
            cache_.push_back({raw, rawSize, allocations_});
            bytesCached_ += rawSize;
            raw = nullptr;
        }
        TrimWhenIdleLocked(surplus);
    }
    if (raw != nullptr) FreeRaw(raw);
    for (const CachedBlock& spare : surplus) FreeRaw(spare.raw);
}

void BlockArena::TrimWhenIdleLocked(std::vector<CachedBlock>& surplus) {
    // Nothing in flight any more and nobody expecting another acquisition soon: keep only what
    // the start of the next one needs instead of the whole cache for the rest of the process.
    if (warmHandles_ > 0) return;
    peakRawInUse_ = rawInUse_;
    // Beyond the cache limit (what a warm cache held above it) and beyond the idle rule.
    while (!cache_.empty() && (bytesCached_ > cacheLimit_ ||
                               (blocksInUse_ == 0 && cache_.size() > kBlocksKeptWhenIdle))) {
        surplus.push_back(cache_.back());
        bytesCached_ -= cache_.back().rawSize;
        cache_.pop_back();
    }
}

BlockArena::WarmHandle::WarmHandle(BlockArena& arena) noexcept : arena_(arena) {
    std::lock_guard lock(arena_.mutex_);
    ++arena_.warmHandles_;
}

BlockArena::WarmHandle::~WarmHandle() {
    std::vector<CachedBlock> surplus;
    {
        std::lock_guard lock(arena_.mutex_);
        --arena_.warmHandles_;
        arena_.TrimWhenIdleLocked(surplus);
    }
    for (const CachedBlock& spare : surplus) FreeRaw(spare.raw);
}

std::size_t BlockArena::BytesInUse() const {
    std::lock_guard lock(mutex_);
    return bytesInUse_;
}

std::size_t BlockArena::BytesCached() const {
    std::lock_guard lock(mutex_);
    return bytesCached_;
}

std::size_t BlockArena::PeakBytesInUse() const {
    std::lock_guard lock(mutex_);
    return peakRawInUse_;
}

std::size_t BlockArena::BlocksInUse() const {
    std::lock_guard lock(mutex_);
    return blocksInUse_;
}

}  // namespace vexo

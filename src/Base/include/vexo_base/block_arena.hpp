// A pool of large blocks that an acquisition takes and releases at a high rate: the received
// packet buffers (3.9 MB each) and the Packet arrays they decode into (10 MB each), one of
// each per buffer, on every acquisition of every device. Taking those from the general heap
// would map and fault fresh pages for each one, and the heap keeps much of what the many
// threads release. The arena keeps a few released blocks and hands them out again, so an
// acquisition at full rate keeps reusing warm memory.
//
// It reserves nothing up front: the memory it holds is the blocks in use (bounded by the
// capacity) plus a bounded cache of released ones; a full cache lets its longest-held blocks go
// to keep the one just released. While somebody keeps the cache warm (an
// opened device, through KeepWarm), the cache stays between acquisitions, so the next one
// faults in almost nothing; otherwise it is trimmed to two blocks whenever nothing is in use.
// Cached blocks that the work in progress stops taking (after a mode change, say) go back to
// the system after a while, kept warm or not.
// A block is never handed out twice while in use, since each block is owned by exactly one
// caller from Allocate to Deallocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vexo {

class BlockArena {
public:
    // Blocks are aligned for the widest vector stores.
    static constexpr std::size_t kAlignment = 64;

    // `capacity`: the most bytes that may be in use at once. `cacheLimit`: the most bytes of
    // released blocks kept for reuse.
    explicit BlockArena(std::size_t capacity, std::size_t cacheLimit = kDefaultCacheLimit);
    ~BlockArena();
    BlockArena(const BlockArena&) = delete;
    BlockArena& operator=(const BlockArena&) = delete;

    // A block of n bytes, or null when n more bytes would exceed the capacity or memory is
    // exhausted. A request of 0 bytes gets a valid, unique block too.
    std::byte* Allocate(std::size_t n) noexcept;
    // Returns a block made by Allocate(n) with the same n.
    void Deallocate(std::byte* block, std::size_t n) noexcept;
    // The same, for a caller that does not keep n (the block records it).
    void Deallocate(std::byte* block) noexcept;

    // While the returned handle lives, released blocks are kept also when nothing is in use,
    // and the cache may hold as much as the arena had in use at its busiest since then (at
    // most kWarmCacheCeiling), so that a repeated workload finds its blocks warm. The last
    // handle's release trims the cache back to the cache limit and, when idle, to
    // kBlocksKeptWhenIdle blocks.
    // Handles may outlive each other in any order, but not the arena.
    class WarmHandle {
    public:
        explicit WarmHandle(BlockArena& arena) noexcept;
        ~WarmHandle();
        WarmHandle(const WarmHandle&) = delete;
        WarmHandle& operator=(const WarmHandle&) = delete;

    private:
        BlockArena& arena_;
    };
    WarmHandle KeepWarm() noexcept { return WarmHandle(*this); }

    std::size_t Capacity() const noexcept { return capacity_; }
    std::size_t BytesInUse() const;
    std::size_t BytesCached() const;
    std::size_t BlocksInUse() const;
    // The most bytes (with each block's rounding) in use at once while the arena was kept warm,
    // or since the last release otherwise.
    std::size_t PeakBytesInUse() const;

    // Six full-buffer arrays: the swing between the arrays a pipeline holds at its busiest
    // and at its quietest, so that a steady acquisition reuses blocks instead of mapping new
    // ones, without keeping the whole peak of an acquisition for the next one.
    static constexpr std::size_t kDefaultCacheLimit = std::size_t{64} << 20;
    // Released blocks kept while no block is in use and nobody keeps the arena warm.
    static constexpr std::size_t kBlocksKeptWhenIdle = 2;
    // The most a warm cache holds.
    static constexpr std::size_t kWarmCacheCeiling = std::size_t{256} << 20;
    // A cached block that this many allocations in a row did not take goes back to the
    // system: the work in progress asks for other sizes (another mode's arrays, after a mode
    // change) or for fewer blocks. A steady acquisition takes its cached blocks back within a
    // few dozen allocations; between acquisitions nothing ages.
    static constexpr std::uint64_t kStaleAfterAllocations = 256;

private:
    struct CachedBlock {
        std::byte* raw;
        std::size_t rawSize;
        std::uint64_t cachedAt;  // allocations_ when it was released
    };

    static std::size_t RawSizeFor(std::size_t n) noexcept;
    // Caller holds mutex_; moves what an idle arena does not keep into `surplus`.
    void TrimWhenIdleLocked(std::vector<CachedBlock>& surplus);

    const std::size_t capacity_;
    const std::size_t cacheLimit_;

    mutable std::mutex mutex_;  // guards every member below
    std::size_t bytesInUse_ = 0;
    std::size_t blocksInUse_ = 0;
    std::size_t bytesCached_ = 0;
    std::size_t warmHandles_ = 0;
    std::size_t rawInUse_ = 0;       // the real sizes of the blocks in use
    std::size_t peakRawInUse_ = 0;   // the most of that since the arena was last cold
    std::uint64_t allocations_ = 0;  // Allocate calls so far
    std::vector<CachedBlock> cache_;  // oldest first
};

}  // namespace vexo

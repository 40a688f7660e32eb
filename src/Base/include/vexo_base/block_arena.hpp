// The process-wide pool that data-driven Packet arrays come from.
//
// A full buffer decodes into a 10 MB array, one per buffer, on every acquisition of every
// device; taking those from the general heap would map and fault fresh pages for each one.
// The arena keeps a few released blocks and hands them out again, so an acquisition at full
// rate keeps reusing warm memory. It reserves nothing up front: the memory it holds is the
// blocks in use (bounded by the capacity) plus a bounded cache of released ones. While
// somebody keeps the cache warm (an opened device, through KeepWarm), the cache stays between
// acquisitions, so the next one faults in almost nothing; otherwise it is trimmed to two
// blocks whenever nothing is in use. A block is
// never handed out twice while in use, since each block is owned by exactly one caller from
// Allocate to Deallocate.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace Tpx3Pipeline::RawPacketConverter {

class Arena {
public:
    // Blocks are aligned for the widest vector stores.
    static constexpr std::size_t kAlignment = 64;

    // `capacity`: the most bytes that may be in use at once. `cacheLimit`: the most bytes of
    // released blocks kept for reuse.
    explicit Arena(std::size_t capacity, std::size_t cacheLimit = kDefaultCacheLimit);
    ~Arena();
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    // A block of n bytes, or null when n more bytes would exceed the capacity or memory is
    // exhausted. A request of 0 bytes gets a valid, unique block too.
    std::byte* Allocate(std::size_t n) noexcept;
    // Returns a block made by Allocate(n) with the same n.
    void Deallocate(std::byte* block, std::size_t n) noexcept;

    // Keeps the released blocks (up to the cache limit) while the returned handle lives, also
    // when nothing is in use; the last handle's release trims the cache as an idle arena's.
    // Handles may outlive each other in any order, but not the arena.
    class WarmHandle {
    public:
        explicit WarmHandle(Arena& arena) noexcept;
        ~WarmHandle();
        WarmHandle(const WarmHandle&) = delete;
        WarmHandle& operator=(const WarmHandle&) = delete;

    private:
        Arena& arena_;
    };
    WarmHandle KeepWarm() noexcept { return WarmHandle(*this); }

    std::size_t Capacity() const noexcept { return capacity_; }
    std::size_t BytesInUse() const;
    std::size_t BytesCached() const;
    std::size_t BlocksInUse() const;

    // Six full-buffer arrays: the swing between the arrays a pipeline holds at its busiest
    // and at its quietest, so that a steady acquisition reuses blocks instead of mapping new
    // ones, without keeping the whole peak of an acquisition for the next one.
    static constexpr std::size_t kDefaultCacheLimit = std::size_t{64} << 20;
    // Released blocks kept while no block is in use.
    static constexpr std::size_t kBlocksKeptWhenIdle = 2;

private:
    struct CachedBlock {
        std::byte* raw;
        std::size_t rawSize;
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
    std::vector<CachedBlock> cache_;
};

class ArenaAllocatorSingleton {
public:
    // 3,200,000,000 bytes in use at most, shared by every acquisition of the process.
    static constexpr std::size_t kCapacity = 0xBEBC2000;

    static Arena& GetInstance();
};

}  // namespace Tpx3Pipeline::RawPacketConverter

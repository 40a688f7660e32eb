// Column storage for decoded vectors. Every column is sized to the buffer's packet capacity
// before decoding and then overwritten element by element, so zero-filling it first would
// only double the memory traffic: this allocator default-initialises instead.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "Tpx3Pipeline/RawPacketConverter/arena.hpp"

namespace Tpx3Pipeline::RawPacketConverter {

template <typename T, typename Base = std::allocator<T>>
class DefaultInitAllocator : public Base {
    using Traits = std::allocator_traits<Base>;

public:
    template <typename U>
    struct rebind {
        using other = DefaultInitAllocator<U, typename Traits::template rebind_alloc<U>>;
    };

    using Base::Base;
    DefaultInitAllocator() = default;
    template <typename U, typename B>
    DefaultInitAllocator(const DefaultInitAllocator<U, B>& other) noexcept : Base(other) {}

    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        Traits::construct(static_cast<Base&>(*this), p, std::forward<Args>(args)...);
    }
};

// Columns of a full buffer are megabytes each, one set per buffer: they come from the process's
// pool of decoded arrays (huge pages, kept warm while a device is open), as the data-driven
// packet arrays do, so that a steady acquisition reuses warm memory and the next one faults in
// almost nothing. So do the columns of the sequential modes' smaller buffers (from 138 kB),
// which the heap would map afresh or trim away again and again. Columns below the pool's
// 64 kB granule stay on the heap.
template <typename T>
struct PooledAllocator {
    using value_type = T;
    static constexpr std::size_t kPooledFrom = std::size_t{64} << 10;

    PooledAllocator() = default;
    template <typename U>
    PooledAllocator(const PooledAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
        if (n * sizeof(T) < kPooledFrom) return std::allocator<T>{}.allocate(n);
        std::byte* block = ArenaAllocatorSingleton::GetInstance().Allocate(n * sizeof(T));
        if (block == nullptr) throw std::bad_alloc();
        return reinterpret_cast<T*>(block);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) < kPooledFrom)
            std::allocator<T>{}.deallocate(p, n);
        else
            ArenaAllocatorSingleton::GetInstance().Deallocate(reinterpret_cast<std::byte*>(p), n * sizeof(T));
    }

    template <typename U>
    bool operator==(const PooledAllocator<U>&) const noexcept {
        return true;
    }
};

template <typename T>
using Column = std::vector<T, DefaultInitAllocator<T, PooledAllocator<T>>>;

}  // namespace Tpx3Pipeline::RawPacketConverter

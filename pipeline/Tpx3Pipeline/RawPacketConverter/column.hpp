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

#include "Tpx3Pipeline/RawPacketConverter/huge_pages.hpp"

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

// Columns of a full buffer are megabytes each: they take huge pages where the system has them.
template <typename T>
using Column = std::vector<T, DefaultInitAllocator<T, HugePageAllocator<T>>>;

}  // namespace Tpx3Pipeline::RawPacketConverter

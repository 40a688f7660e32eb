// Huge pages for the pipeline's large arrays (why: vexo_base/huge_pages.hpp).
#pragma once

#include <cstddef>
#include <memory>
#include <new>

#include "vexo_base/huge_pages.hpp"

namespace Tpx3Pipeline::RawPacketConverter {

using vexo::AdviseHugePages;

// The standard allocator, with huge pages advised for every allocation large enough to hold one.
template <typename T>
struct HugePageAllocator {
    using value_type = T;

    HugePageAllocator() = default;
    template <typename U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        T* p = std::allocator<T>{}.allocate(n);
        AdviseHugePages(p, n * sizeof(T));
        return p;
    }
    void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>{}.deallocate(p, n); }

    template <typename U>
    bool operator==(const HugePageAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace Tpx3Pipeline::RawPacketConverter

// Huge pages for the pipeline's large arrays.
//
// A full buffer decodes into megabytes of packets and, in the binned-packets mode, as many
// megabytes of records. Faulted in 4 KiB at a time, each new array of that size costs
// thousands of page faults (at the start of every acquisition, and whenever the pools grow);
// 2 MiB pages cut that by 512 and spare the TLB on the arrays' long passes.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace Tpx3Pipeline::RawPacketConverter {

// Asks for huge pages on the part of [p, p + bytes) that covers whole aligned huge pages, so
// that neighbouring memory is never affected. Advisory: where the system has none (or the
// range holds no whole huge page), ordinary pages are used.
void AdviseHugePages(void* p, std::size_t bytes) noexcept;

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

// Range checks of the memory drivers. A length comes from the caller (up to SIZE_MAX through
// the C interface), so an end is never computed as address + length, which could wrap.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexo_impl {

// Whether [address, address + length) lies within [first, end).
constexpr bool RangeWithin(std::uint64_t address, std::size_t length, std::uint64_t first, std::uint64_t end) {
    return address >= first && address <= end && length <= end - address;
}

}  // namespace vexo_impl

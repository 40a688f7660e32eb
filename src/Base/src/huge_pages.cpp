/*
 * Narrows a range to its whole 2 MiB pages and hands those to madvise, ignoring the result.
 */
#include "vexo_base/huge_pages.hpp"

#include <cstdint>

#include <sys/mman.h>

namespace vexo {

namespace {
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
}

void AdviseHugePages(void* p, std::size_t bytes) noexcept {
    const auto first = reinterpret_cast<std::uintptr_t>(p);
    // 6 MiB starting at 3 MiB become 4 to 8 MiB.
    const std::uintptr_t begin = (first + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (first + bytes) & ~(kHugePage - 1);
    if (bytes >= kHugePage && end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace vexo

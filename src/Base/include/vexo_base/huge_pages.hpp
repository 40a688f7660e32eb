// Huge pages for large arrays.
//
// A full buffer decodes into megabytes of packets and, in the binned-packets mode, as many
// megabytes of records. Faulted in 4 KiB at a time, each new array of that size costs
// thousands of page faults (at the start of every acquisition, and whenever the pools grow);
// 2 MiB pages cut that by 512 and spare the TLB on the arrays' long passes.
#pragma once

#include <cstddef>

namespace vexo {

// Asks for huge pages on the part of [p, p + bytes) that covers whole aligned huge pages, so
// that neighbouring memory is never affected. Advisory: where the system has none (or the
// range holds no whole huge page), ordinary pages are used.
void AdviseHugePages(void* p, std::size_t bytes) noexcept;

}  // namespace vexo

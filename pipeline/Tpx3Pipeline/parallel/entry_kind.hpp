// The first byte of every record that travels through the parallel pipeline.
#pragma once

#include <cstdint>

namespace Tpx3Pipeline {

enum EntryKind : std::uint8_t {
    kEntryData = 1,  // a full received buffer
    kEntryLast = 2,  // the last buffer of a shutter (a line in the binned modes)
    kEntryStop = 3,  // the stop: its output is the last regular output of the pipeline
    kEntryEnd = 4,   // the end: the pipeline ended without passing a stop (after a failure)
};

// Whether the consumer of the output queue has seen the pipeline's final output.
inline constexpr bool IsFinalKind(std::uint8_t kind) {
    return kind == kEntryStop || kind == kEntryEnd;
}

}  // namespace Tpx3Pipeline

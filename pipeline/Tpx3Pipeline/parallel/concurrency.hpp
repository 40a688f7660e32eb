// How many threads the pipelines may use, and what follows from it.
#pragma once

#include <cstddef>

#include <oneapi/tbb/global_control.h>

namespace Tpx3Pipeline {

// oneTBB's current limit: the threads of the machine (or of the process's CPU affinity)
// unless a global_control sets another.
inline std::size_t PipelineThreads() {
    return oneapi::tbb::global_control::active_value(oneapi::tbb::global_control::max_allowed_parallelism);
}

// Where the ToA extension writes the packets of the sorted and binned pipelines. The running
// ToA makes the extension serial; with more than two threads that serial step would bound
// the whole pipeline, so it only goes through each buffer for what the next one needs and the
// packets are written in the parallel pre-sort, each chunk sorted while in cache. With two
// threads or fewer the extra pass over the buffer costs more than it frees, and the serial
// step writes the packets itself.
inline bool DecodeInParallel() { return PipelineThreads() > 2; }

}  // namespace Tpx3Pipeline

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
// ToA makes the extension serial; with a second thread that serial step would bound the
// whole pipeline, so it only goes through each buffer for what the next one needs (a pass
// that stores nothing, a tenth of the decode and sort) and the packets are written in the
// parallel pre-sort, each chunk sorted while in cache. On two threads that took the sorted
// mode from 1.1 to 1.6-1.7 times its one-thread rate, and the sums modes from 1.0-1.2 to
// 1.6-2.0. On one thread the extra pass would only add work, and the serial step writes the
// packets itself.
inline bool DecodeInParallel() { return PipelineThreads() > 1; }

}  // namespace Tpx3Pipeline

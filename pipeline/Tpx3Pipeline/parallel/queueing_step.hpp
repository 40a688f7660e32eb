// The shape of a pipeline's last step: an inner step does the work, and this step pushes what
// comes out of it into the output queue that the pipeline's reader pops.
#pragma once

#include <utility>

#include "Tpx3Pipeline/parallel/blocking_queue.hpp"
#include "Tpx3Pipeline/parallel/pipeline_guard.hpp"

namespace Tpx3Pipeline {

template <typename Inner, typename OutputRecord>
class QueueingStep : public GuardedStep {
public:
    using Output = OutputRecord;
    using OutputQueue = BlockingQueue<5000, Output>;

    // The inner step's filters run under the same guard.
    void AttachGuard(PipelineGuard& guard) {
        GuardedStep::AttachGuard(guard);
        inner_.AttachGuard(guard);
    }

protected:
    template <typename... InnerArgs>
    explicit QueueingStep(OutputQueue& queue, InnerArgs&&... innerArgs)
        : inner_(std::forward<InnerArgs>(innerArgs)...), queue_(queue) {}

    Inner inner_;
    OutputQueue& queue_;
};

}  // namespace Tpx3Pipeline

// Mode "0:tpx3-sorted-dd-toa-tot": data-driven hits in time order across the buffers of a
// shutter, decoded and sorted on the parallel pipeline and delivered on its own thread.
#pragma once

#include "Tpx3Pipeline/parallel/dd_toa_tot_factory.hpp"
#include "async_pipeline_runner.hpp"
#include "tpx3_dd_toa_tot_handler_base.hpp"
#include "vexo_pipeline/data_handlers.hpp"

namespace vexo_pipeline {

class Tpx3SortedDdToaTotHandler final : public Tpx3DdToaTotHandlerBase<Tpx3SortedDdToaTotHandler> {
public:
    explicit Tpx3SortedDdToaTotHandler(DataCallback callback, int fullTransferBytes = kTpx3FullTransferBytes);
    ~Tpx3SortedDdToaTotHandler() override;

    // Every buffer until the first last buffer of a shutter, which is queued and then stops
    // the pipeline (on this thread, waiting for both tasks). Later buffers are released.
    void OnDataImpl(DataBuffer buffer, int size, bool last);

    bool IsProducerFinished() const { return runner_.PipelineFinished(); }
    FailureSummary GetFailures() const override { return runner_.GetFailures(); }

private:
    DataCallback callback_;
    AsyncPipelineRunner<Tpx3Pipeline::ToaSortPipeline> runner_;
};

}  // namespace vexo_pipeline

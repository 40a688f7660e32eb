// What the three binned handlers share: admission of a scan's lines, the stop after the last
// line, and the pipeline that extends, sorts and bins.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "Tpx3Pipeline/bin/scan_parameters.hpp"
#include "Tpx3Pipeline/parallel/dd_toa_tot_factory.hpp"
#include "async_pipeline_runner.hpp"
#include "buffer_checks.hpp"
#include "tpx3_dd_toa_tot_handler_base.hpp"
#include "vexo_pipeline/data_handlers.hpp"

namespace vexo_pipeline {

// `Derived` provides the static Deliver(DataCallback&, Output&) that wraps one output in its
// mode's provider and calls the callback.
template <typename Derived, typename W>
class Tpx3BinnedHandlerBase : public Tpx3DdToaTotHandlerBase<Derived> {
public:
    using Output = Tpx3Pipeline::Common::BinnedOutput<typename W::Container>;

    // Buffers of the first lineCount lines enter the pipeline; the last buffer of the last
    // line stops it (on this thread, waiting for both tasks). Later buffers are released.
    void OnDataImpl(DataBuffer buffer, int size, bool last) {
        const std::uint32_t done = processedLines_.load(std::memory_order_relaxed);
        if (done >= scanParameters_.lineCount) return;
        detail::CheckBuffer(buffer.get(), size);
        // A line counts once its last buffer is in the pipeline; after a failure nothing is.
        if (!runner_.Push(std::move(buffer), size, last)) return;
        if (last) {
            // Only this thread writes the counter; the destructor reads it afterwards.
            processedLines_.store(done + 1, std::memory_order_release);
            if (done + 1 == scanParameters_.lineCount) StopDataPipeline();
        }
    }

    void StopDataPipeline() { runner_.Stop(); }
    bool IsProducerFinished() const { return runner_.PipelineFinished(); }
    FailureSummary GetFailures() const override { return runner_.GetFailures(); }

    std::uint32_t ProcessedLines() const { return processedLines_.load(std::memory_order_acquire); }
    const Tpx3Pipeline::Binning::ScanParameters& GetScanParameters() const { return scanParameters_; }

protected:
    // Throws std::invalid_argument for scan parameters the binning refuses, before any
    // thread is started.
    Tpx3BinnedHandlerBase(DataCallback callback, const Tpx3Pipeline::Binning::ScanParameters& parameters,
                          int fullTransferBytes)
        : Tpx3DdToaTotHandlerBase<Derived>(fullTransferBytes),
          callback_(std::move(callback)),
          scanParameters_(parameters),
          runner_(Tpx3Pipeline::DdToaTotFactory::CreateBinningPipeline<W>(parameters),
                  [this](Output& output) {
                      Derived::Deliver(callback_, output);
                      if constexpr (requires(W& w) { w.Recycle(std::move(output.bins)); })
                          std::get<3>(runner_.GetPipeline().GetSteps()).Writer().Recycle(std::move(output.bins));
                  }) {}

    // For the destructor: stops a pipeline that the scan did not stop. Returns whether the
    // scan is to be reported: its pipeline had to be stopped here (the acquisition ended
    // early, or a scan of zero lines), or it lost data.
    bool StopUnfinishedPipeline() {
        const bool running = !(runner_.PipelineFinished() && runner_.DeliveryFinished());
        if (running) StopDataPipeline();
        return running || !Successful();
    }

    // Every line went through and nothing failed.
    bool Successful() const {
        return ProcessedLines() == scanParameters_.lineCount && runner_.GetFailures().count == 0;
    }

    DataCallback callback_;
    Tpx3Pipeline::Binning::ScanParameters scanParameters_;
    std::atomic<std::uint32_t> processedLines_{0};
    AsyncPipelineRunner<Tpx3Pipeline::BinningPipeline<W>> runner_;
};

}  // namespace vexo_pipeline

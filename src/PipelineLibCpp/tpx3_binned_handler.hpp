// The binned modes, one handler template over the bin writer: admission of a scan's lines,
// the stop after the last line, the pipeline that extends, sorts and bins, and the delivery
// of each output as the views of its mode. A mode is a bin writer, its provider and an
// instantiation (both in tpx3_binned_handler.cpp); its header names the handler.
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

template <typename W>
class Tpx3BinnedHandler final : public Tpx3DdToaTotHandlerBase<Tpx3BinnedHandler<W>> {
public:
    using Output = Tpx3Pipeline::Common::BinnedOutput<typename W::Container>;

    // Throws std::invalid_argument for scan parameters the binning refuses, before any
    // thread is started.
    Tpx3BinnedHandler(DataCallback callback, const Tpx3Pipeline::Binning::ScanParameters& parameters,
                      int fullTransferBytes = kTpx3FullTransferBytes);
    // Stops a pipeline that the scan did not stop, and reports the scan when it had to be
    // stopped here (the acquisition ended early, or a scan of zero lines) or lost data.
    ~Tpx3BinnedHandler() override;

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

    // Wraps one output in its mode's provider and calls the callback.
    static void Deliver(DataCallback& callback, Output& output);

private:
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

/*
 * Holds the construction, shutdown and delivery of the binned handler template, compiled for the
 * three bin writers. The runner passes each output to the lambda set up in the constructor, which
 * calls Deliver. Deliver builds the provider that matches the bin writer and runs the callback
 * with it, and the lambda then returns the containers to writers that can reuse them. Shutdown
 * stops the runner if the scan's last line did not, and only then judges the result.
 */
#include "tpx3_binned_handler.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "buffer_checks.hpp"
#include "tpx3_binned_count_sums_handler.hpp"
#include "tpx3_binned_itot_sums_handler.hpp"
#include "tpx3_binned_packets_handler.hpp"
#include "tpx3_providers.hpp"
#include "vexo_log/log.hpp"

namespace vexo_pipeline {

namespace {

namespace bin = Tpx3Pipeline::Binning;

// Each mode's provider: the parts of the views its bin writer fills. Every binned mode
// delivers after the received buffers have gone.
template <typename W>
class Tpx3BinnedProvider;

template <>
class Tpx3BinnedProvider<bin::BinWriterCountSums> final : public detail::NoRawContentPart,
                                                          public detail::HitCountsPart {
public:
    explicit Tpx3BinnedProvider(const std::vector<std::uint64_t>& hitCounts) : HitCountsPart(hitCounts) {}
};

template <>
class Tpx3BinnedProvider<bin::BinWriterItotSums> final : public detail::NoRawContentPart,
                                                         public detail::ItotSumsPart {
public:
    explicit Tpx3BinnedProvider(const std::vector<std::uint64_t>& itotSums) : ItotSumsPart(itotSums) {}
};

// Per bin its hit count, ToT sum and descriptor; the records of all bins of the output in a
// row.
template <>
class Tpx3BinnedProvider<bin::BinWriterPackets> final : public detail::NoRawContentPart,
                                                        public detail::RecordsPart,
                                                        public detail::BinDescriptorsPart,
                                                        public detail::HitCountsPart,
                                                        public detail::ItotSumsPart {
public:
    // The records go in as a bare pointer and count, so bins.records must not be moved or resized
    // while this provider is in use.
    explicit Tpx3BinnedProvider(const bin::BinnedData& bins)
        : RecordsPart(bins.records.data(), bins.records.size()),
          BinDescriptorsPart(bins.binDescriptors),
          HitCountsPart(bins.hitCounts),
          ItotSumsPart(bins.itotSums) {}
};

}  // namespace

template <typename W>
Tpx3BinnedHandler<W>::Tpx3BinnedHandler(DataCallback callback, const bin::ScanParameters& parameters,
                                        int fullTransferBytes)
    : Tpx3DdToaTotHandlerBase<Tpx3BinnedHandler>(fullTransferBytes),
      callback_(std::move(callback)),
      scanParameters_(parameters),
      runner_(Tpx3Pipeline::DdToaTotFactory::CreateBinningPipeline<W>(parameters, detail::FullBlockBytes(fullTransferBytes)), [this](Output& output) {
          // The provider's views refer to output.bins, so the bins can be moved away only after
          // the callback has returned. A callback that throws skips the recycling below.
          Deliver(callback_, output);
          // Index 3 must stay the position of the step that holds the bin writer; adding a step
          // before it means changing this number.
          if constexpr (requires(W& w) { w.Recycle(std::move(output.bins)); })
              std::get<3>(runner_.GetPipeline().GetSteps()).Writer().Recycle(std::move(output.bins));
      }) {}

template <typename W>
Tpx3BinnedHandler<W>::~Tpx3BinnedHandler() {
    // Sampled before Stop, because afterwards a scan that was cut short could no longer be told
    // from one that ended by itself. With a lineCount of 0 no buffer is admitted, so the stop
    // happens here and the log reads SUCCESSFUL, 0 out of 0, if nothing failed.
    const bool running = !(runner_.PipelineFinished() && runner_.DeliveryFinished());
    if (running) StopDataPipeline();
    if (!running && Successful()) return;
    VEXO_LOG_INFO("Binning {0}, processed {1:d} out of {2:d} lines.", Successful() ? "SUCCESSFUL" : "FAILED",
                  ProcessedLines(), scanParameters_.lineCount);
}

template <typename W>
void Tpx3BinnedHandler<W>::Deliver(DataCallback& callback, Output& output) {
    // The primary provider template is only declared, so a bin writer without its own
    // specialisation fails to compile here.
    Tpx3BinnedProvider<W> provider(output.bins);
    callback(provider);
}

template class Tpx3BinnedHandler<bin::BinWriterCountSums>;
template class Tpx3BinnedHandler<bin::BinWriterItotSums>;
template class Tpx3BinnedHandler<bin::BinWriterPackets>;

}  // namespace vexo_pipeline

/*
 * Delivers outputs that carry hit records as well as per-bin totals, through one provider that
 * implements each of the views itself. The callback asks for a view, gets the same provider back
 * under another interface, and reads arrays that still belong to the output. Deliver keeps the
 * provider alive for that one call. The destructor ends a scan that is still running and logs it
 * if it stopped early or lost data.
 */
#include "tpx3_binned_packets_handler.hpp"

#include <stdexcept>
#include <utility>

#include "vexo_log/log.hpp"
#include "vexo_sdkcpp/acquisition.hpp"

namespace vexo_pipeline {

namespace {

using Output = Tpx3BinnedPacketsHandler::Output;

// Per bin: hit count, ToT sum and descriptor; records of all bins of the output in a row.
class Tpx3BinnedPacketsProvider final : public vexo_sdkcpp::IAcquisitionData,
                                        public vexo_sdkcpp::IBinningMetaData,
                                        public vexo_sdkcpp::ITpx3AcqPktData,
                                        public vexo_sdkcpp::ITpx3AcqBinnedCtrs,
                                        public vexo_sdkcpp::ITpx3AcqBinnedItots {
public:
    explicit Tpx3BinnedPacketsProvider(const Output* output) : output_(output) {}

    std::pair<const void*, std::size_t> GetRawContent() override {
        throw std::runtime_error("Getting raw content in the current acquisition mode is not supported");
    }
    vexo_sdkcpp::ITpx3AcqPktData& GetTpx3AcqPktDataImpl() override { return *this; }
    vexo_sdkcpp::ITpx3AcqBinnedCtrs& GetTpx3AcqBinnedCtrsImpl() override { return *this; }
    vexo_sdkcpp::ITpx3AcqBinnedItots& GetTpx3AcqBinnedItotsImpl() override { return *this; }
    vexo_sdkcpp::IBinningMetaData& GetBinningMdImpl() override { return *this; }

    // This counts records over the whole output, whereas the hit counts and ToT sums have one
    // entry per bin. Bins with 2, 0 and 3 hits give 5 records but 3 hit counts.
    std::size_t GetTpx3PacketCount() const override { return Checked().bins.records.size(); }
    const void* GetTpx3Packets() const override { return Checked().bins.records.data(); }
    std::size_t GetTpx3BinnedCtrsCount() const override { return Checked().bins.hitCounts.size(); }
    const std::uint64_t* GetTpx3BinnedCtrs() const override { return Checked().bins.hitCounts.data(); }
    std::size_t GetTpx3BinnedItotsCount() const override { return Checked().bins.itotSums.size(); }
    const std::uint64_t* GetTpx3BinnedItots() const override { return Checked().bins.itotSums.data(); }
    // The element type is lost in the void pointer, so a change to the descriptor's layout reaches
    // callers without a compile error.
    const void* GetBinDescriptors() const override { return Checked().bins.binDescriptors.data(); }
    std::size_t GetBinDescriptorCount() const override { return Checked().bins.binDescriptors.size(); }

private:
    // Catches only a null output. It cannot notice an output that has since been destroyed or
    // recycled, so a callback must not keep the provider or its pointers.
    const Output& Checked() const {
        if (output_ == nullptr) throw std::runtime_error("Invalid pointer to data");
        return *output_;
    }
    const Output* output_;
};

}  // namespace

Tpx3BinnedPacketsHandler::Tpx3BinnedPacketsHandler(DataCallback callback,
                                                   const Tpx3Pipeline::Binning::ScanParameters& parameters,
                                                   int fullTransferBytes)
    : Tpx3BinnedHandlerBase(std::move(callback), parameters, fullTransferBytes) {}

Tpx3BinnedPacketsHandler::~Tpx3BinnedPacketsHandler() {
    if (!StopUnfinishedPipeline()) return;
    const std::uint32_t done = ProcessedLines();
    VEXO_LOG_INFO("Binning {0}, processed {1:d} out of {2:d} lines.",
                  Successful() ? "SUCCESSFUL" : "FAILED", done, scanParameters_.lineCount);
}

void Tpx3BinnedPacketsHandler::Deliver(DataCallback& callback, Output& output) {
    // Once this call returns, the handler may move the bins back to the writer for reuse.
    Tpx3BinnedPacketsProvider provider(&output);
    callback(provider);
}

}  // namespace vexo_pipeline

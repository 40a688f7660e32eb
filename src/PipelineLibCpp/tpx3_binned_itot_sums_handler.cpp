/*
 * Gives the callback the per-bin ToT sums of each output and closes the scan when the handler is
 * destroyed. The provider keeps only a pointer to the output, so it is valid just for the length
 * of the callback that Deliver makes. On destruction the pipeline is stopped first if needed, and
 * the line count and outcome are read after that.
 */
#include "tpx3_binned_itot_sums_handler.hpp"

#include <stdexcept>
#include <utility>

#include "vexo_log/log.hpp"
#include "vexo_sdkcpp/acquisition.hpp"

namespace vexo_pipeline {

namespace {

using Output = Tpx3BinnedItotSumsHandler::Output;

class Tpx3BinnedItotSumsProvider final : public vexo_sdkcpp::IAcquisitionData,
                                          public vexo_sdkcpp::ITpx3AcqBinnedItots {
public:
    explicit Tpx3BinnedItotSumsProvider(const Output* output) : output_(output) {}

    std::pair<const void*, std::size_t> GetRawContent() override {
        throw std::runtime_error("Getting raw content in the current acquisition mode is not supported");
    }
    vexo_sdkcpp::ITpx3AcqBinnedItots& GetTpx3AcqBinnedItotsImpl() override { return *this; }

    // Count and pointer describe the same vector. An output without bins has a count of 0, and its
    // pointer may then be null or not, so callers should go by the count.
    std::size_t GetTpx3BinnedItotsCount() const override { return Checked().bins.size(); }
    const std::uint64_t* GetTpx3BinnedItots() const override { return Checked().bins.data(); }

private:
    const Output& Checked() const {
        if (output_ == nullptr) throw std::runtime_error("Invalid pointer to data");
        return *output_;
    }
    const Output* output_;
};

}  // namespace

Tpx3BinnedItotSumsHandler::Tpx3BinnedItotSumsHandler(DataCallback callback,
                                                       const Tpx3Pipeline::Binning::ScanParameters& parameters,
                                                       int fullTransferBytes)
    : Tpx3BinnedHandlerBase(std::move(callback), parameters, fullTransferBytes) {}

Tpx3BinnedItotSumsHandler::~Tpx3BinnedItotSumsHandler() {
    if (!StopUnfinishedPipeline()) return;
    // Read after the stop above, so the logged number is the final one.
    const std::uint32_t done = ProcessedLines();
    VEXO_LOG_INFO("Binning {0}, processed {1:d} out of {2:d} lines.",
                  Successful() ? "SUCCESSFUL" : "FAILED", done, scanParameters_.lineCount);
}

void Tpx3BinnedItotSumsHandler::Deliver(DataCallback& callback, Output& output) {
    Tpx3BinnedItotSumsProvider provider(&output);
    callback(provider);
}

}  // namespace vexo_pipeline

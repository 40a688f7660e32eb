/*
 * Turns each finished output of the count-sums mode into one call of the data callback, and
 * reports the scan when the handler goes away. Deliver wraps the output in a provider on its own
 * stack, and the callback reads the counts through it without a copy. The destructor first stops a
 * pipeline that is still running, then logs only if the scan was cut short or lost data.
 */
#include "tpx3_binned_count_sums_handler.hpp"

#include <stdexcept>
#include <utility>

#include "vexo_log/log.hpp"
#include "vexo_sdkcpp/acquisition.hpp"

namespace vexo_pipeline {

namespace {

using Output = Tpx3BinnedCountSumsHandler::Output;

class Tpx3BinnedCountSumsProvider final : public vexo_sdkcpp::IAcquisitionData,
                                          public vexo_sdkcpp::ITpx3AcqBinnedCtrs {
public:
    explicit Tpx3BinnedCountSumsProvider(const Output* output) : output_(output) {}

    std::pair<const void*, std::size_t> GetRawContent() override {
        throw std::runtime_error("Getting raw content in the current acquisition mode is not supported");
    }
    vexo_sdkcpp::ITpx3AcqBinnedCtrs& GetTpx3AcqBinnedCtrsImpl() override { return *this; }

    std::size_t GetTpx3BinnedCtrsCount() const override { return Checked().bins.size(); }
    const std::uint64_t* GetTpx3BinnedCtrs() const override { return Checked().bins.data(); }

private:
    const Output& Checked() const {
        if (output_ == nullptr) throw std::runtime_error("Invalid pointer to data");
        return *output_;
    }
    const Output* output_;
};

}  // namespace

Tpx3BinnedCountSumsHandler::Tpx3BinnedCountSumsHandler(DataCallback callback,
                                                       const Tpx3Pipeline::Binning::ScanParameters& parameters,
                                                       int fullTransferBytes)
    : Tpx3BinnedHandlerBase(std::move(callback), parameters, fullTransferBytes) {}

Tpx3BinnedCountSumsHandler::~Tpx3BinnedCountSumsHandler() {
    // A scan of 100 lines that ends after 40 is stopped here and logged as FAILED, 40 out of 100.
    // After 100 lines with both tasks finished and no failure, the destructor stays silent.
    if (!StopUnfinishedPipeline()) return;
    const std::uint32_t done = ProcessedLines();
    VEXO_LOG_INFO("Binning {0}, processed {1:d} out of {2:d} lines.",
                  Successful() ? "SUCCESSFUL" : "FAILED", done, scanParameters_.lineCount);
}

void Tpx3BinnedCountSumsHandler::Deliver(DataCallback& callback, Output& output) {
    Tpx3BinnedCountSumsProvider provider(&output);
    callback(provider);
}

}  // namespace vexo_pipeline

// Creators of the modes that run on the parallel pipeline (time-sorted and binned). Each
// starts the handler's two threads; the binned ones refuse scan parameters without bins.
#include "vexo_pipeline/data_factories.hpp"

#include <memory>
#include <utility>

#include "tpx3_binned_count_sums_handler.hpp"
#include "tpx3_binned_itot_sums_handler.hpp"
#include "tpx3_binned_packets_handler.hpp"
#include "tpx3_sorted_dd_toa_tot_handler.hpp"

namespace vexo_pipeline {

// The size must be the one the stream really fills. If it fills 1,000,000 bytes and the handler is
// told 3,870,720, each full buffer looks short and is taken for the end of a shutter.
std::shared_ptr<ITpx3DataHandler> Tpx3DataFactory::CreateTpx3SortedDdToaTotHandler(DataCallback callback,
                                                                                   int fullTransferBytes) {
    return std::make_shared<Tpx3SortedDdToaTotHandler>(std::move(callback), fullTransferBytes);
}

// For the binned modes a wrong size also upsets the scan, since each buffer taken as last counts
// as one line and the pipeline stops at lineCount.
std::shared_ptr<ITpx3DataHandler> Tpx3DataFactory::CreateTpx3BinnedPacketsHandler(
    DataCallback callback, const Tpx3Pipeline::Binning::ScanParameters& parameters, int fullTransferBytes) {
    return std::make_shared<Tpx3BinnedPacketsHandler>(std::move(callback), parameters, fullTransferBytes);
}

// Releasing the last pointer runs the handler's destructor, which stops an unfinished pipeline, so
// that release can block until the pipeline's tasks have ended.
std::shared_ptr<ITpx3DataHandler> Tpx3DataFactory::CreateTpx3BinnedCountSumsHandler(
    DataCallback callback, const Tpx3Pipeline::Binning::ScanParameters& parameters, int fullTransferBytes) {
    return std::make_shared<Tpx3BinnedCountSumsHandler>(std::move(callback), parameters, fullTransferBytes);
}

std::shared_ptr<ITpx3DataHandler> Tpx3DataFactory::CreateTpx3BinnedItotSumsHandler(
    DataCallback callback, const Tpx3Pipeline::Binning::ScanParameters& parameters, int fullTransferBytes) {
    return std::make_shared<Tpx3BinnedItotSumsHandler>(std::move(callback), parameters, fullTransferBytes);
}

}  // namespace vexo_pipeline

// Creators of the modes that run on the parallel pipeline (time-sorted and binned). Until
// their handlers are built into this library the modes are refused outright, so that an
// acquisition in them fails at its start instead of delivering nothing.
#include "vexo_pipeline/data_factories.hpp"

#include <stdexcept>
#include <string>

namespace vexo_pipeline {

namespace {

[[noreturn]] void RefuseMode(const char* mode) {
    throw std::runtime_error(std::string("Acquisition mode \"") + mode + "\" is not available in this build");
}

}  // namespace

std::shared_ptr<ITpx3DataHandler> Tpx3DataFactory::CreateTpx3SortedDdToaTotHandler(DataCallback, int) {
    RefuseMode("0:tpx3-sorted-dd-toa-tot");
}

std::shared_ptr<ITpx3DataHandler> Tpx3DataFactory::CreateTpx3BinnedPacketsHandler(
    DataCallback, const Tpx3Pipeline::Binning::ScanParameters&, int) {
    RefuseMode("0:tpx3-binned-packets");
}

std::shared_ptr<ITpx3DataHandler> Tpx3DataFactory::CreateTpx3BinnedCountSumsHandler(
    DataCallback, const Tpx3Pipeline::Binning::ScanParameters&, int) {
    RefuseMode("0:tpx3-binned-count-sums");
}

std::shared_ptr<ITpx3DataHandler> Tpx3DataFactory::CreateTpx3BinnedItotSumsHandler(
    DataCallback, const Tpx3Pipeline::Binning::ScanParameters&, int) {
    RefuseMode("0:tpx3-binned-itot-sums");
}

}  // namespace vexo_pipeline

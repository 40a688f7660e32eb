#pragma once

#include "Tpx3Pipeline/bin/bin_writers.hpp"
#include "tpx3_binned_handler_base.hpp"

namespace vexo_pipeline {

class Tpx3BinnedCountSumsHandler final : public Tpx3BinnedHandlerBase<Tpx3BinnedCountSumsHandler, Tpx3Pipeline::Binning::BinWriterCountSums> {
public:
    Tpx3BinnedCountSumsHandler(DataCallback callback, const Tpx3Pipeline::Binning::ScanParameters& parameters,
       int fullTransferBytes = kTpx3FullTransferBytes);
    ~Tpx3BinnedCountSumsHandler() override;

    static void Deliver(DataCallback& callback, Output& output);
};

}  // namespace vexo_pipeline

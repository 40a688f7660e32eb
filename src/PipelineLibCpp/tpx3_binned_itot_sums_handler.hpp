#pragma once

#include "Tpx3Pipeline/bin/bin_writers.hpp"
#include "tpx3_binned_handler_base.hpp"

namespace vexo_pipeline {

class Tpx3BinnedItotSumsHandler final : public Tpx3BinnedHandlerBase<Tpx3BinnedItotSumsHandler, Tpx3Pipeline::Binning::BinWriterItotSums> {
public:
    Tpx3BinnedItotSumsHandler(DataCallback callback, const Tpx3Pipeline::Binning::ScanParameters& parameters,
       int fullTransferBytes = kTpx3FullTransferBytes);
    ~Tpx3BinnedItotSumsHandler() override;

    static void Deliver(DataCallback& callback, Output& output);
};

}  // namespace vexo_pipeline

#pragma once

#include "Tpx3Pipeline/bin/bin_writers.hpp"
#include "tpx3_binned_handler_base.hpp"

namespace vexo_pipeline {

class Tpx3BinnedPacketsHandler final : public Tpx3BinnedHandlerBase<Tpx3BinnedPacketsHandler, Tpx3Pipeline::Binning::BinWriterPackets> {
public:
    Tpx3BinnedPacketsHandler(DataCallback callback, const Tpx3Pipeline::Binning::ScanParameters& parameters,
       int fullTransferBytes = kTpx3FullTransferBytes);
    ~Tpx3BinnedPacketsHandler() override;

    static void Deliver(DataCallback& callback, Output& output);
};

}  // namespace vexo_pipeline

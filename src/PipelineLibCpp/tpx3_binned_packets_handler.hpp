// Binned mode: per bin its hit count, ToT sum and descriptor, and one record per pixel hit in
// it (the records of all bins of an output in a row).
#pragma once

#include "Tpx3Pipeline/bin/bin_writers.hpp"
#include "tpx3_binned_handler.hpp"

namespace vexo_pipeline {

extern template class Tpx3BinnedHandler<Tpx3Pipeline::Binning::BinWriterPackets>;
using Tpx3BinnedPacketsHandler = Tpx3BinnedHandler<Tpx3Pipeline::Binning::BinWriterPackets>;

}  // namespace vexo_pipeline

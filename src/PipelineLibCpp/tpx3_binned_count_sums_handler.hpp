// Binned mode: per bin, the number of hits.
#pragma once

#include "Tpx3Pipeline/bin/bin_writers.hpp"
#include "tpx3_binned_handler.hpp"

namespace vexo_pipeline {

extern template class Tpx3BinnedHandler<Tpx3Pipeline::Binning::BinWriterCountSums>;
using Tpx3BinnedCountSumsHandler = Tpx3BinnedHandler<Tpx3Pipeline::Binning::BinWriterCountSums>;

}  // namespace vexo_pipeline

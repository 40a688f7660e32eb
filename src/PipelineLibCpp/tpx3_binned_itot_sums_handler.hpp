// Binned mode: per bin, the sum of the hits' ToT.
#pragma once

#include "Tpx3Pipeline/bin/bin_writers.hpp"
#include "tpx3_binned_handler.hpp"

namespace vexo_pipeline {

extern template class Tpx3BinnedHandler<Tpx3Pipeline::Binning::BinWriterItotSums>;
using Tpx3BinnedItotSumsHandler = Tpx3BinnedHandler<Tpx3Pipeline::Binning::BinWriterItotSums>;

}  // namespace vexo_pipeline

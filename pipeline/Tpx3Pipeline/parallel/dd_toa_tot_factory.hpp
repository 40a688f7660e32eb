// Builds the three shapes of the parallel pipeline.
#pragma once

#include <memory>

#include "Tpx3Pipeline/bin/bin_writers.hpp"
#include "Tpx3Pipeline/bin/binning_steps.hpp"
#include "Tpx3Pipeline/parallel/data_entry_step.hpp"
#include "Tpx3Pipeline/parallel/data_pipeline.hpp"
#include "Tpx3Pipeline/sort/sort_steps.hpp"

namespace Tpx3Pipeline {

template <typename W>
using BinningPipeline = DataPipeline<DataEntryStep, ExtendToasStep, SortToasStep, BinningFinalStep<W>>;
using ToaSortPipeline = DataPipeline<DataEntryStep, ExtendToasStep, SortToasFinalStep>;
using ToaExtensionPipeline = DataPipeline<DataEntryStep, ExtendToasFinalStep>;

class DdToaTotFactory {
public:
    // Throws std::invalid_argument for scan parameters that the binning refuses.
    template <typename W>
    static BinningPipeline<W> CreateBinningPipeline(const Binning::ScanParameters& parameters) {
        using Pipeline = BinningPipeline<W>;
        auto input = std::make_unique<DataEntryStep::InputQueue>(DataEntryStep::kInputDepth);
        auto output = std::make_unique<typename Pipeline::OutputQueue>(Pipeline::kOutputDepth);
        auto& in = *input;
        auto& out = *output;
        return Pipeline(std::move(input), std::move(output), DataEntryStep::ConstructorArgs{in},
                        ExtendToasStep::ConstructorArgs{}, SortToasStep::ConstructorArgs{},
                        typename BinningFinalStep<W>::ConstructorArgs{parameters, out});
    }

    static ToaSortPipeline CreateToaSortPipeline();
    static ToaExtensionPipeline CreateToaExtensionPipeline();
};

}  // namespace Tpx3Pipeline

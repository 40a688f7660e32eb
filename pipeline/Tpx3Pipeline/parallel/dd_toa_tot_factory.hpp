// Builds the three shapes of the parallel pipeline.
#pragma once

#include <cstddef>
#include <memory>
#include <tuple>
#include <utility>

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

namespace detail {

// `Pipeline` with queues of its own. `stepArgs(input, output)` gives the steps' constructor
// arguments in chain order, the entry step's bound to `input` and the last step's to `output`.
// `fullBlockBytes`: the size of the full received buffers it will take.
template <typename Pipeline, typename StepArgs>
Pipeline AssemblePipeline(StepArgs stepArgs, std::size_t fullBlockBytes) {
    auto input = std::make_unique<DataEntryStep::InputQueue>(DataEntryStep::kInputDepth);
    auto output = std::make_unique<typename Pipeline::OutputQueue>(Pipeline::kOutputDepth);
    auto args = stepArgs(*input, *output);
    Pipeline pipeline = std::apply(
        [&](auto&&... arg) { return Pipeline(std::move(input), std::move(output), std::move(arg)...); },
        std::move(args));
    pipeline.SetFullBlockBytes(fullBlockBytes);
    return pipeline;
}

}  // namespace detail

// `fullBlockBytes`: the size of the full received buffers the pipeline will take (the
// stream's full transfer), which bounds the blocks it keeps in flight.
class DdToaTotFactory {
public:
    static constexpr std::size_t kDefaultFullBlockBytes = ToaSortPipeline::kDefaultFullBlockBytes;

    // Throws std::invalid_argument for scan parameters that the binning refuses.
    template <typename W>
    static BinningPipeline<W> CreateBinningPipeline(const Binning::ScanParameters& parameters,
                                                    std::size_t fullBlockBytes = kDefaultFullBlockBytes) {
        using Pipeline = BinningPipeline<W>;
        return detail::AssemblePipeline<Pipeline>(
            [&](DataEntryStep::InputQueue& in, typename Pipeline::OutputQueue& out) {
                return std::tuple{DataEntryStep::ConstructorArgs{in}, ExtendToasStep::ConstructorArgs{true},
                                  SortToasStep::ConstructorArgs{},
                                  typename BinningFinalStep<W>::ConstructorArgs{parameters, out}};
            },
            fullBlockBytes);
    }

    static ToaSortPipeline CreateToaSortPipeline(std::size_t fullBlockBytes = kDefaultFullBlockBytes);
    static ToaExtensionPipeline CreateToaExtensionPipeline(std::size_t fullBlockBytes = kDefaultFullBlockBytes);
};

}  // namespace Tpx3Pipeline

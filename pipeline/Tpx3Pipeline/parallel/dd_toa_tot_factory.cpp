#include "Tpx3Pipeline/parallel/dd_toa_tot_factory.hpp"

namespace Tpx3Pipeline {

ToaSortPipeline DdToaTotFactory::CreateToaSortPipeline() {
    auto input = std::make_unique<DataEntryStep::InputQueue>(DataEntryStep::kInputDepth);
    auto output = std::make_unique<ToaSortPipeline::OutputQueue>(ToaSortPipeline::kOutputDepth);
    auto& in = *input;
    auto& out = *output;
    return ToaSortPipeline(std::move(input), std::move(output), DataEntryStep::ConstructorArgs{in},
                           ExtendToasStep::ConstructorArgs{}, SortToasFinalStep::ConstructorArgs{out});
}

ToaExtensionPipeline DdToaTotFactory::CreateToaExtensionPipeline() {
    auto input = std::make_unique<DataEntryStep::InputQueue>(DataEntryStep::kInputDepth);
    auto output = std::make_unique<ToaExtensionPipeline::OutputQueue>(ToaExtensionPipeline::kOutputDepth);
    auto& in = *input;
    auto& out = *output;
    return ToaExtensionPipeline(std::move(input), std::move(output), DataEntryStep::ConstructorArgs{in},
                                ExtendToasFinalStep::ConstructorArgs{out});
}

}  // namespace Tpx3Pipeline

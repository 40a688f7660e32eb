#include "Tpx3Pipeline/parallel/dd_toa_tot_factory.hpp"

#include <tuple>

namespace Tpx3Pipeline {

ToaSortPipeline DdToaTotFactory::CreateToaSortPipeline() {
    return detail::AssemblePipeline<ToaSortPipeline>(
        [](DataEntryStep::InputQueue& in, ToaSortPipeline::OutputQueue& out) {
            return std::tuple{DataEntryStep::ConstructorArgs{in}, ExtendToasStep::ConstructorArgs{true},
                              SortToasFinalStep::ConstructorArgs{out}};
        });
}

ToaExtensionPipeline DdToaTotFactory::CreateToaExtensionPipeline() {
    return detail::AssemblePipeline<ToaExtensionPipeline>(
        [](DataEntryStep::InputQueue& in, ToaExtensionPipeline::OutputQueue& out) {
            return std::tuple{DataEntryStep::ConstructorArgs{in}, ExtendToasFinalStep::ConstructorArgs{out}};
        });
}

}  // namespace Tpx3Pipeline

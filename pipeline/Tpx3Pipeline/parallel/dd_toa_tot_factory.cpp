/*
 * Binds the steps of two pipeline shapes to their queues, which AssemblePipeline creates and then
 * moves into the returned pipeline.
 */
#include "Tpx3Pipeline/parallel/dd_toa_tot_factory.hpp"

#include <tuple>

namespace Tpx3Pipeline {

ToaSortPipeline DdToaTotFactory::CreateToaSortPipeline(std::size_t fullBlockBytes) {
    return detail::AssemblePipeline<ToaSortPipeline>(
        [](DataEntryStep::InputQueue& in, ToaSortPipeline::OutputQueue& out) {
            // These references stay valid after assembly because the queues live on the heap and
            // only their owning pointers move.
            return std::tuple{DataEntryStep::ConstructorArgs{in}, ExtendToasStep::ConstructorArgs{true},
                              SortToasFinalStep::ConstructorArgs{out}};
        },
        fullBlockBytes);
}

ToaExtensionPipeline DdToaTotFactory::CreateToaExtensionPipeline(std::size_t fullBlockBytes) {
    return detail::AssemblePipeline<ToaExtensionPipeline>(
        [](DataEntryStep::InputQueue& in, ToaExtensionPipeline::OutputQueue& out) {
            // With no sorter in this chain, the extension step is last and takes the output queue
            // itself.
            return std::tuple{DataEntryStep::ConstructorArgs{in}, ExtendToasFinalStep::ConstructorArgs{out}};
        },
        fullBlockBytes);
}

}  // namespace Tpx3Pipeline

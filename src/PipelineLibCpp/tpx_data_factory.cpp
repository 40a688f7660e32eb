/*
 * Both creators return the same handler type, because counting frames and configuration read-back
 * alike reach the callback as received, with no decoding step.
 */
#include "vexo_pipeline/data_factories.hpp"

#include <utility>

#include "tpx_frame_handler.hpp"

namespace vexo_pipeline {

std::shared_ptr<ITpx1DataHandler> TpxDataFactory::CreateTpxSeqCountingHandler(DataCallback callback) {
    return std::make_shared<TpxFrameHandler>(std::move(callback));
}

std::shared_ptr<ITpx1DataHandler> TpxDataFactory::CreateTpxPixelConfReadbackHandler(DataCallback callback) {
    return std::make_shared<TpxFrameHandler>(std::move(callback));
}

}  // namespace vexo_pipeline

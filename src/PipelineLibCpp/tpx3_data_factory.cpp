/*
 * Creates the handlers that take a callback and, for the data-driven ones, the size of a full
 * transfer, and hands them out behind the common handler interface. It also provides a token that
 * holds the warm handles of two memory arenas.
 */
#include "vexo_pipeline/data_factories.hpp"

#include <utility>

#include "Tpx3Pipeline/RawPacketConverter/arena.hpp"
#include "vexo_base/data_buffer.hpp"
#include "tpx3_dd_toa_tot_handlers.hpp"
#include "tpx3_sequential_handlers.hpp"

namespace vexo_pipeline {

// The caller must keep the returned pointer: both handles are released with its last copy, so
// ignoring the result drops them at once. The void pointer still destroys them properly, because
// make_shared records the real type.
std::shared_ptr<void> Tpx3DataFactory::KeepAcquisitionMemoryWarm() {
    struct Handles {
        vexo::BlockArena::WarmHandle buffers{vexo::PacketBufferArena()};
        vexo::BlockArena::WarmHandle arrays{Tpx3Pipeline::RawPacketConverter::ArenaAllocatorSingleton::GetInstance()};
    };
    return std::make_shared<Handles>();
}

// A transfer size of zero or less makes the handler's base class throw std::invalid_argument, so
// no handler is returned.
std::shared_ptr<ITpx3DataHandler> Tpx3DataFactory::CreateTpx3DdToaTotHandler(DataCallback callback,
                                                                              int fullTransferBytes) {
    return std::make_shared<Tpx3DdToaTotHandler>(std::move(callback), fullTransferBytes);
}

std::shared_ptr<ITpx3DataHandler> Tpx3DataFactory::CreateTpx3DdToaTotVecHandler(DataCallback callback,
                                                                                 int fullTransferBytes) {
    return std::make_shared<Tpx3DdToaTotVecHandler>(std::move(callback), fullTransferBytes);
}

// The sequential handlers get the callback alone; no transfer size is passed to them here.
std::shared_ptr<ITpx3DataHandler> Tpx3DataFactory::CreateTpx3SeqToaTotHandler(DataCallback callback) {
    return std::make_shared<Tpx3SeqToaTotHandler>(std::move(callback));
}

std::shared_ptr<ITpx3DataHandler> Tpx3DataFactory::CreateTpx3SeqToaTotVecHandler(DataCallback callback) {
    return std::make_shared<Tpx3SeqToaTotVecHandler>(std::move(callback));
}

std::shared_ptr<ITpx3DataHandler> Tpx3DataFactory::CreateTpx3SeqItotEventHandler(DataCallback callback) {
    return std::make_shared<Tpx3SeqItotEventHandler>(std::move(callback));
}

std::shared_ptr<ITpx3DataHandler> Tpx3DataFactory::CreateTpx3SeqItotEventVecHandler(DataCallback callback) {
    return std::make_shared<Tpx3SeqItotEventVecHandler>(std::move(callback));
}

std::shared_ptr<ITpx3DataHandler> Tpx3DataFactory::CreateTpx3PixelConfReadbackHandler(DataCallback callback) {
    return std::make_shared<Tpx3PixelConfHandler>(std::move(callback));
}

}  // namespace vexo_pipeline

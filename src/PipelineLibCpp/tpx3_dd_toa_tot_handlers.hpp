// The direct data-driven handlers: each buffer is decoded on the consumer thread and handed
// to the data callback at once, as records ("0:tpx3-dd-toa-tot") or as column vectors
// ("0:tpx3-dd-toa-tot-vec").
#pragma once

#include "Tpx3Pipeline/RawPacketConverter/dd_toa_tot.hpp"
#include "tpx3_dd_toa_tot_handler_base.hpp"
#include "vexo_pipeline/data_handlers.hpp"

namespace vexo_pipeline {

class Tpx3DdToaTotHandler final : public Tpx3DdToaTotHandlerBase<Tpx3DdToaTotHandler> {
public:
    explicit Tpx3DdToaTotHandler(DataCallback callback, int fullTransferBytes = kTpx3FullTransferBytes);
    void OnDataImpl(DataBuffer buffer, int size, bool last);

    // The decoder, for inspection of its running state.
    const Tpx3Pipeline::RawPacketConverter::DdToaTot::Logic<Tpx3Pipeline::RawPacketConverter::DdToaTot::PacketPolicy>&
    Decoder() const noexcept {
        return logic_;
    }

private:
    DataCallback callback_;
    Tpx3Pipeline::RawPacketConverter::DdToaTot::Logic<Tpx3Pipeline::RawPacketConverter::DdToaTot::PacketPolicy> logic_;
};

class Tpx3DdToaTotVecHandler final : public Tpx3DdToaTotHandlerBase<Tpx3DdToaTotVecHandler> {
public:
    explicit Tpx3DdToaTotVecHandler(DataCallback callback, int fullTransferBytes = kTpx3FullTransferBytes);
    void OnDataImpl(DataBuffer buffer, int size, bool last);

    const Tpx3Pipeline::RawPacketConverter::DdToaTot::Logic<Tpx3Pipeline::RawPacketConverter::DdToaTot::VectorPolicy>&
    Decoder() const noexcept {
        return logic_;
    }

private:
    DataCallback callback_;
    Tpx3Pipeline::RawPacketConverter::DdToaTot::Logic<Tpx3Pipeline::RawPacketConverter::DdToaTot::VectorPolicy> logic_;
};

}  // namespace vexo_pipeline

// The direct data-driven handlers: each buffer is decoded on the consumer thread and handed
// to the data callback at once, as records ("0:tpx3-dd-toa-tot") or as column vectors
// ("0:tpx3-dd-toa-tot-vec").
#pragma once

#include <utility>

#include "Tpx3Pipeline/RawPacketConverter/dd_toa_tot.hpp"
#include "buffer_checks.hpp"
#include "tpx3_dd_toa_tot_handler_base.hpp"
#include "tpx3_providers.hpp"
#include "vexo_pipeline/data_handlers.hpp"

namespace vexo_pipeline {

// `Policy` decides whether a buffer is decoded into records or into columns.
template <typename Policy>
class Tpx3DdHandler final : public Tpx3DdToaTotHandlerBase<Tpx3DdHandler<Policy>> {
public:
    using Logic = Tpx3Pipeline::RawPacketConverter::DdToaTot::Logic<Policy>;

    explicit Tpx3DdHandler(DataCallback callback, int fullTransferBytes = kTpx3FullTransferBytes)
        : Tpx3DdToaTotHandlerBase<Tpx3DdHandler>(fullTransferBytes), callback_(std::move(callback)) {}

    void OnDataImpl(DataBuffer buffer, int size, bool last) {
        const std::byte* data = buffer.get();
        // Whether the buffer ended the shutter depends on its size alone: a last buffer that
        // fails to decode still ends it, or the next shutter would skip its shutter-start
        // search and go on on this one's time line. The failure still reaches the caller.
        const auto view = [&] {
            try {
                detail::CheckBuffer(data, size);
                return logic_.ProcessTpx3Packets(data, data + size);
            } catch (...) {
                if (last) logic_.Reset();
                throw;
            }
        }();
        if (last) logic_.Reset();
        detail::DecodedProvider<typename Policy::View> provider(view, data, size);
        callback_(provider);
    }

    // The decoder, for inspection of its running state.
    const Logic& Decoder() const noexcept { return logic_; }

private:
    DataCallback callback_;
    Logic logic_;
};

using Tpx3DdToaTotHandler = Tpx3DdHandler<Tpx3Pipeline::RawPacketConverter::DdToaTot::PacketPolicy>;
using Tpx3DdToaTotVecHandler = Tpx3DdHandler<Tpx3Pipeline::RawPacketConverter::DdToaTot::VectorPolicy>;

}  // namespace vexo_pipeline

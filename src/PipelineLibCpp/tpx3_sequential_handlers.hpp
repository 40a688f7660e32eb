// The sequential-mode handlers and the pixel-configuration read-back handler: each buffer is
// decoded on the calling thread by a decoder that keeps nothing between buffers, and handed
// to the data callback.
#pragma once

#include <utility>

#include "Tpx3Pipeline/RawPacketConverter/config.hpp"
#include "Tpx3Pipeline/RawPacketConverter/seq_itot_event.hpp"
#include "Tpx3Pipeline/RawPacketConverter/seq_toa_tot.hpp"
#include "Tpx3Pipeline/RawPacketConverter/stateless_decode.hpp"
#include "buffer_checks.hpp"
#include "tpx3_providers.hpp"
#include "vexo_pipeline/data_handlers.hpp"

namespace vexo_pipeline {

// `Policy` decides what a buffer is decoded into: records or columns of one mode.
template <typename Policy>
class Tpx3StatelessHandler final : public ITpx3DataHandler {
public:
    explicit Tpx3StatelessHandler(DataCallback callback) : callback_(std::move(callback)) {}

    // Decode, wrap, call back; the view is released when this returns or throws, and the
    // buffer right after, by the caller's parameter.
    void OnData(DataBuffer buffer, int size) override {
        const std::byte* data = buffer.get();
        detail::CheckBuffer(data, size);
        const auto view = Tpx3Pipeline::RawPacketConverter::detail::WholeBufferLogic<Policy>{}.ProcessTpx3Packets(
            data, data + size);
        detail::DecodedProvider<typename Policy::View> provider(view, data, size);
        callback_(provider);
    }

private:
    DataCallback callback_;
};

// "0:tpx3-seq-toa-tot": toa_tot_struct records with the raw 20-bit ToA.
using Tpx3SeqToaTotHandler = Tpx3StatelessHandler<Tpx3Pipeline::RawPacketConverter::SeqToaTot::PacketPolicy>;
// "0:tpx3-seq-toa-tot-vec": address, ToA (uint32) and ToT (uint16) columns.
using Tpx3SeqToaTotVecHandler = Tpx3StatelessHandler<Tpx3Pipeline::RawPacketConverter::SeqToaTot::VectorPolicy>;
// "0:tpx3-seq-itot-event": itot_event_struct records.
using Tpx3SeqItotEventHandler = Tpx3StatelessHandler<Tpx3Pipeline::RawPacketConverter::SeqItotEvent::PacketPolicy>;
// "0:tpx3-seq-itot-event-vec": address, iToT and event-count columns.
using Tpx3SeqItotEventVecHandler =
    Tpx3StatelessHandler<Tpx3Pipeline::RawPacketConverter::SeqItotEvent::VectorPolicy>;
// Pixel-configuration read-back: address and configuration columns of the type-1 packets.
using Tpx3PixelConfHandler = Tpx3StatelessHandler<Tpx3Pipeline::RawPacketConverter::Config::VectorPolicy>;

}  // namespace vexo_pipeline

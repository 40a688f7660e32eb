// The sequential-mode handlers and the pixel-configuration read-back handler: each buffer is
// decoded on the calling thread by a decoder that keeps nothing between buffers, and handed
// to the data callback.
#pragma once

#include <utility>

#include "vexo_pipeline/data_handlers.hpp"

namespace vexo_pipeline {

// "0:tpx3-seq-toa-tot": toa_tot_struct records with the raw 20-bit ToA.
class Tpx3SeqToaTotHandler final : public ITpx3DataHandler {
public:
    explicit Tpx3SeqToaTotHandler(DataCallback callback) : callback_(std::move(callback)) {}
    void OnData(DataBuffer buffer, int size) override;

private:
    DataCallback callback_;
};

// "0:tpx3-seq-toa-tot-vec": address, ToA (uint32) and ToT (uint16) columns.
class Tpx3SeqToaTotVecHandler final : public ITpx3DataHandler {
public:
    explicit Tpx3SeqToaTotVecHandler(DataCallback callback) : callback_(std::move(callback)) {}
    void OnData(DataBuffer buffer, int size) override;

private:
    DataCallback callback_;
};

// "0:tpx3-seq-itot-event": itot_event_struct records.
class Tpx3SeqItotEventHandler final : public ITpx3DataHandler {
public:
    explicit Tpx3SeqItotEventHandler(DataCallback callback) : callback_(std::move(callback)) {}
    void OnData(DataBuffer buffer, int size) override;

private:
    DataCallback callback_;
};

// "0:tpx3-seq-itot-event-vec": address, iToT and event-count columns.
class Tpx3SeqItotEventVecHandler final : public ITpx3DataHandler {
public:
    explicit Tpx3SeqItotEventVecHandler(DataCallback callback) : callback_(std::move(callback)) {}
    void OnData(DataBuffer buffer, int size) override;

private:
    DataCallback callback_;
};

// Pixel-configuration read-back: address and configuration columns of the type-1 packets.
class Tpx3PixelConfHandler final : public ITpx3DataHandler {
public:
    explicit Tpx3PixelConfHandler(DataCallback callback) : callback_(std::move(callback)) {}
    void OnData(DataBuffer buffer, int size) override;

private:
    DataCallback callback_;
};

}  // namespace vexo_pipeline

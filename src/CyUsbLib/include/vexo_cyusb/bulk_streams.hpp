// The bulk data streams of both board families over the USB wrapper's queued transfers, and the
// buffer providers those transfers fill.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <tuple>
#include <vector>

#include "cywrapper/bulk.hpp"
#include "vexo_base/data_buffer.hpp"
#include "vexo_cyusb/endpoint_registry.hpp"
#include "vexo_usbdev/data_streams.hpp"

namespace vexo_cyusb {

using DataCallback = std::function<void(vexo_usbdev::DataStreamBase::DataBuffer, int)>;

// Allocates one buffer per transfer and hands each filled one on with its ownership. Runs on
// the USB event thread: an allocation failure is logged and remembered (the receive reports
// it when it returns), never thrown there.
class AllocatingBufferBase : public cywrapper::IDataBuffer {
public:
    std::uint64_t ByteTotal() const { return total_; }
    bool AllocationFailed() const { return allocation_failed_; }
    void SetStop(bool stop) { stop_ = stop; }
    bool AbortRequested() override { return stop_; }
    void OnSubmitted() override { OnSubmittedCallback(); }

    DataCallback OnDataCallback;
    std::function<void()> OnSubmittedCallback;

protected:
    AllocatingBufferBase();
    ~AllocatingBufferBase() = default;
    std::uint64_t total_ = 0;
    bool stop_ = false;
    bool allocation_failed_ = false;
};

// First family: every buffer has the packet headroom in front of it (vexo::AllocatePooledWithHeadroom).
class Tpx3PacketBufferImpl final : public AllocatingBufferBase {
public:
    static constexpr std::size_t kHeadroom = vexo::kPacketBufferHeadroom;
    // `continuous`: an empty transfer right after a full one ends a shutter whose data filled
    // the transfer exactly, and the stream goes on; any other empty transfer ends the stream.
    explicit Tpx3PacketBufferImpl(bool continuous = false) : continuous_(continuous) {}

    std::tuple<unsigned char*, int> GetNext(int size) override;
    void Commit(std::tuple<unsigned char*, int> buffer) override;
    void Discard(std::tuple<unsigned char*, int> buffer) override;
    static void deallocate(std::byte* data);

private:
    bool continuous_;
    // The last completed transfer filled its buffer: the shutter may have ended exactly on the
    // transfer boundary, which the device marks with an empty transfer.
    bool last_was_full_ = false;
    int transfer_size_ = 0;
};

// Second family frames: buffers of exactly the transfer size; empty transfers are dropped.
class TpxFrameAllocBufferImpl final : public AllocatingBufferBase {
public:
    std::tuple<unsigned char*, int> GetNext(int size) override;
    void Commit(std::tuple<unsigned char*, int> buffer) override;
    void Discard(std::tuple<unsigned char*, int> buffer) override;
    static void deallocate(std::byte* data);
};

// The caller's OUT data, piece by piece.
class TpxSingleFrameFixedBufferImpl final : public cywrapper::IDataBuffer {
public:
    TpxSingleFrameFixedBufferImpl(const unsigned char* data, std::size_t length);
    std::tuple<unsigned char*, int> GetNext(int size) override;
    void Commit(std::tuple<unsigned char*, int>) override {}
    void Discard(std::tuple<unsigned char*, int>) override {}
    bool AbortRequested() override { return remaining_ == 0 || cursor_ == nullptr; }
    void OnSubmitted() override {}

private:
    unsigned char* cursor_;
    int remaining_;
};

// The caller's IN buffer for the pixel-matrix read-back. Transfers in flight at the same time
// get distinct pieces of it; once it is handed out completely, further transfers (the one that
// catches the device's closing empty packet) get scratch buffers of their own, and bytes that
// land there are counted as overflow instead of overwriting data already received.
class TpxSingleFrameFixedCircularBufferImpl final : public cywrapper::IDataBuffer {
public:
    TpxSingleFrameFixedCircularBufferImpl(unsigned char* data, std::size_t length);
    std::tuple<unsigned char*, int> GetNext(int size) override;
    void Commit(std::tuple<unsigned char*, int> buffer) override;
    void Discard(std::tuple<unsigned char*, int>) override {}
    bool AbortRequested() override { return stop_; }
    void OnSubmitted() override {}
    std::size_t OverflowBytes() const { return overflow_; }

private:
    bool IsScratch(const unsigned char* p) const;
    unsigned char* start_;
    int length_;
    int offset_ = 0;
    bool stop_ = false;
    std::size_t overflow_ = 0;
    std::list<std::vector<unsigned char>> scratch_;
};

class BndkBulkStream final : public vexo_usbdev::IBndkDataStream {
public:
    BndkBulkStream(CyDeviceEp0Getter& ep0, CyDeviceBulkEpGetter& bulk) : ep0_(ep0), bulk_(bulk) {}

    std::size_t Tpx3ReceiveDataDrivenPackets(ReceiveCallbacks callbacks) override;
    std::size_t Tpx3ReceiveDataDrivenPacketsContinuously(ReceiveCallbacks callbacks) override;
    std::size_t Tpx3ReceiveFrameBasedPackets(ReceiveCallbacks callbacks) override;
    std::size_t Tpx3ReceiveFrameBasedPacketsContinuously(ReceiveCallbacks callbacks) override;
    int Tpx3DataDrivenTransferBytes() override;
    void AbortReceive() override;
    void EnusureReceiveNotHalted() override;

private:
    std::size_t Receive(ReceiveCallbacks callbacks, unsigned packets, unsigned transfers, bool continuous);
    CyDeviceEp0Getter& ep0_;
    CyDeviceBulkEpGetter& bulk_;
};

class KolpBulkStream final : public vexo_usbdev::IKolpDataStream {
public:
    KolpBulkStream(CyDeviceEp0Getter& ep0, CyDeviceBulkEpGetter& bulk) : ep0_(ep0), bulk_(bulk) {}

    std::size_t TpxReceiveFrame(ReceiveCallbacks callbacks, unsigned frames) override;
    std::size_t TpxReceiveFrameContinuously(ReceiveCallbacks callbacks) override;
    void TpxSendReceivePixelConfiguration(const unsigned char* out, std::size_t out_length, std::size_t* written,
                                          unsigned char* in, std::size_t in_length, std::size_t* read) override;
    void AbortReceive() override;
    void EnsureEndpointsNotHalted() override;

private:
    std::size_t Receive(ReceiveCallbacks callbacks, unsigned transfers, bool continuous);
    CyDeviceEp0Getter& ep0_;
    CyDeviceBulkEpGetter& bulk_;
};

// Packet counts and time-outs of the receive operations.
namespace streams {
inline constexpr unsigned char kDataIn = 0x81;
inline constexpr unsigned char kConfigOut = 0x01;
inline constexpr unsigned kDataDrivenPackets = 252;
inline constexpr unsigned kDataDrivenTransfers = 4;
inline constexpr unsigned kFrameBasedPackets = 27;
inline constexpr unsigned kFrameBasedTransfers = 1;
inline constexpr unsigned kFrameBasedContinuousTransfers = 24;
inline constexpr unsigned kFrameBytes = 131072;
inline constexpr unsigned kContinuousFrameTransfers = 64;
inline constexpr unsigned kReceiveTimeoutMs = 300000;
inline constexpr unsigned kPixelConfigTimeoutMs = 10000;
inline constexpr unsigned kPixelConfigOutChunk = 65536;
// A drain ends at the first transfer that times out (a quiet endpoint), or at these bounds.
inline constexpr unsigned kDrainTimeoutMs = 50;
inline constexpr unsigned kDrainTimeLimitMs = 2000;
inline constexpr std::uint64_t kDrainByteLimit = std::uint64_t{64} << 20;
}  // namespace streams

}  // namespace vexo_cyusb

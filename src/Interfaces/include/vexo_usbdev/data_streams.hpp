// The data paths of an opened detector as the device models use them: the first family's
// Timepix3 packet stream, the second family's frame stream with its pixel-matrix exchange, and
// the second family's monitor pipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "vexo_usbdev/data_stream_base.hpp"

namespace vexo_impl {
class IMonitorIdMapper;
class IMonitorObserver;
}  // namespace vexo_impl

namespace vexo_usbdev {

// A drain reached its bound of time or bytes while the device was still sending: the endpoint
// is not known to be empty. What that means (a device that was never stopped, a failure) is for
// the caller to decide.
class EndpointStillSending : public std::runtime_error {
public:
    EndpointStillSending(const std::string& what, std::uint64_t bytes_drained)
        : std::runtime_error(what), bytes_drained_(bytes_drained) {}
    std::uint64_t BytesDrained() const noexcept { return bytes_drained_; }

private:
    std::uint64_t bytes_drained_;
};

// Every receive returns the bytes handed to OnDataCallback. AbortReceive is the one operation
// meant for another thread while a receive runs.
class IBndkDataStream {
public:
    using ReceiveCallbacks = DataStreamBase::ReceiveCallbacks;
    // Ends after the first transfer that completes short (the end of the shutter).
    virtual std::size_t Tpx3ReceiveDataDrivenPackets(ReceiveCallbacks callbacks) = 0;
    // Runs until aborted or until the device ends the stream with an empty transfer.
    virtual std::size_t Tpx3ReceiveDataDrivenPacketsContinuously(ReceiveCallbacks callbacks) = 0;
    virtual std::size_t Tpx3ReceiveFrameBasedPackets(ReceiveCallbacks callbacks) = 0;
    virtual std::size_t Tpx3ReceiveFrameBasedPacketsContinuously(ReceiveCallbacks callbacks) = 0;
    // The bytes of one full transfer of the data-driven receive operations at the endpoint's
    // packet size and burst: a shorter transfer ends a shutter.
    virtual int Tpx3DataDrivenTransferBytes() = 0;
    virtual void AbortReceive() = 0;
    // Throws away whatever waits in the endpoint and clears a halt. Ends when the endpoint
    // stays quiet for a moment, or raises EndpointStillSending at its bound of time and bytes.
    virtual void EnusureReceiveNotHalted() = 0;

protected:
    ~IBndkDataStream() = default;
};

class IKolpDataStream {
public:
    using ReceiveCallbacks = DataStreamBase::ReceiveCallbacks;
    virtual std::size_t TpxReceiveFrame(ReceiveCallbacks callbacks, unsigned frames) = 0;
    virtual std::size_t TpxReceiveFrameContinuously(ReceiveCallbacks callbacks) = 0;
    // Writes the pixel matrix on the bulk OUT endpoint and reads it back into `in`. Either
    // count pointer may be null.
    virtual void TpxSendReceivePixelConfiguration(const unsigned char* out, std::size_t out_length,
                                                  std::size_t* written, unsigned char* in,
                                                  std::size_t in_length, std::size_t* read) = 0;
    virtual void AbortReceive() = 0;
    // Clears a halt of the OUT endpoint and drains the IN endpoint as EnusureReceiveNotHalted.
    virtual void EnsureEndpointsNotHalted() = 0;

protected:
    ~IKolpDataStream() = default;
};

class IMonitorPipe {
public:
    // Not owned; replaces an earlier mapper.
    virtual void RegisterIdMapper(vexo_impl::IMonitorIdMapper& mapper) = 0;
    // Reads one interrupt transfer and reports its records; returns the bytes read.
    virtual std::size_t MonitorReceiveFrame(vexo_impl::IMonitorObserver& observer) = 0;

protected:
    ~IMonitorPipe() = default;
};

}  // namespace vexo_usbdev

// Bulk reading and writing: a blocking loop of one transfer at a time, or the queued engine
// that keeps several asynchronous transfers in flight and refills each on the event thread.
#pragma once

#include <tuple>

#include "cywrapper/endpoints.hpp"

namespace cywrapper {

// The caller's buffer provider. Every buffer handed out by GetNext comes back exactly once,
// through Commit or Discard, also on failures and cancellations. With the queued engine,
// GetNext, Commit, Discard and AbortRequested are called on the USB event thread and must not
// block it. Commit alone, which runs without the engine's locks, may wait for a bounded time
// for whoever takes the data (that holds back the transfers, as a slow host does); AbortPipe
// still cancels meanwhile.
class IDataBuffer {
public:
    // The next buffer for a transfer of `size` bytes; null means no further transfer, length 0
    // a zero-length transfer, a length below `size` the last transfer.
    virtual std::tuple<unsigned char*, int> GetNext(int size) = 0;
    // A transfer on that buffer completed with that many bytes (0 is possible).
    virtual void Commit(std::tuple<unsigned char*, int> buffer) = 0;
    // The buffer comes back without data; the length is the one asked.
    virtual void Discard(std::tuple<unsigned char*, int> buffer) = 0;
    // Asked after a transfer that completed short or empty; true ends the reading.
    virtual bool AbortRequested() = 0;
    // The transfers are under way.
    virtual void OnSubmitted() = 0;

protected:
    ~IDataBuffer() = default;
};

namespace impl {
class ICancellation {
public:
    virtual void Cancel() = 0;

protected:
    ~ICancellation() = default;
};
}  // namespace impl

// `transfers_to_queue` 0 selects the blocking loop. Returns the bytes transferred. Failures:
// cyusb::XferStalled, XferTimeout and XferCancelled (with the bytes requested or submitted and
// transferred), cyusb::Error; std::runtime_error "Not a BULK IN endpoint" / "Not a BULK OUT
// endpoint"; std::invalid_argument when a transfer would hold no packet (or more than an int
// can count). What the provider throws (on any thread) ends the exchange and is rethrown as it
// was. Whatever the outcome, these return only once no transfer of theirs is in flight.
long long ReadPipe(cyusb::BulkEndPoint& endpoint, IDataBuffer& buffer, unsigned packets_per_transfer,
                   unsigned transfers_to_queue, unsigned timeout_per_transfer);
long long WritePipe(cyusb::BulkEndPoint& endpoint, IDataBuffer& buffer, unsigned packets_per_transfer,
                    unsigned transfers_to_queue, unsigned timeout_per_transfer);
// Cancels the queued engine running on the endpoint, from any thread; the reading then ends
// with cyusb::XferCancelled. Does nothing when no engine runs.
void AbortPipe(cyusb::BulkEndPoint& endpoint);

}  // namespace cywrapper

/*
 * Moves bulk data between callers and USB endpoints through buffer providers: ReadPipe and
 * WritePipe obtain memory from GetNext and give it back through Commit or Discard. The receives of
 * both stream classes meet in ReceiveData, which holds the endpoint's mutex for the whole read
 * while the provider passes filled blocks, ownership included, to the caller's callback. The pixel
 * configuration works on the caller's own memory instead: it is written first and read back
 * afterwards, with both endpoint mutexes held throughout. Aborting takes no mutex, because the
 * receive to be aborted is holding it.
 */
#include "vexo_cyusb/bulk_streams.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "cywrapper/errors.hpp"
#include "vexo_log/log.hpp"

namespace vexo_cyusb {

namespace cy = cywrapper::cyusb;
using namespace streams;

namespace {

// GetNext logs this text and returns a null buffer instead of throwing through the wrapper;
// ReceiveData throws it once the read has ended.
constexpr const char kAllocationFailed[] = "Memory allocation failed while acquiring data";

// Default for OnSubmittedCallback, so that the member can be invoked before a caller's callback is
// set.
void Noop() {}

// The caller hears of the submission once, however often the wrapper reports one.
std::function<void()> Once(std::function<void()> fn) {
    // std::function copies its target, so the callback sits behind a shared pointer: a call
    // through one copy also disarms the others. An empty `fn` is simply never called. There is no
    // locking here, so concurrent first calls are not covered.
    auto pending = std::make_shared<std::function<void()>>(std::move(fn));
    return [pending] {
        if (*pending) {
            // Moved out and cleared before the call, so that a callback which re-enters the
            // wrapper finds nothing pending.
            auto fn = std::move(*pending);
            *pending = nullptr;
            fn();
        }
    };
}

// A halted endpoint is cleared so that the next receive can run, and the stall is reported:
// the data of the acquisition are incomplete.
[[noreturn]] void ResetAndRethrow(cy::BulkEndPoint& endpoint) {
    // Must be called from inside a catch handler, because the final `throw;` needs an exception in
    // flight; without one the program terminates. A failing reset is only logged, so the caller
    // still receives the stall and not the follow-up error.
    try {
        cywrapper::ResetPipe(endpoint);
    } catch (const std::exception& e) {
        VEXO_LOG_WARNING("Unable to clear the halt of endpoint {:#04x}: {:s}", endpoint.Address(), e.what());
    }
    // The inner handler has ended by now, so this rethrows the exception the caller was handling,
    // with its type intact.
    throw;
}

// What a drain reads is thrown away: one transfer is in flight at a time, so one packet of
// scratch serves them all. Past the deadline or the byte limit it hands out no further buffer,
// which ends the reading even while the device keeps sending.
class DrainBuffer final : public cywrapper::IDataBuffer {
public:
    // At least one byte is allocated even if the packet size is reported as zero, so
    // scratch_.data() is not null; null is kept for the signal that ends the drain.
    DrainBuffer(std::size_t packet, std::chrono::steady_clock::time_point deadline)
        : scratch_(std::max<std::size_t>(packet, 1)), deadline_(deadline) {}

    std::tuple<unsigned char*, int> GetNext(int size) override {
        // Both bounds are tested before a buffer is handed out and do not interrupt a transfer
        // under way. With one byte left to the limit a whole transfer is still granted, so the
        // total can pass the limit by nearly one transfer.
        if (bytes_ >= kDrainByteLimit || std::chrono::steady_clock::now() >= deadline_) {
            bound_reached_ = true;
            return {nullptr, 0};
        }
        // Grows when the wrapper asks for more than one packet and never shrinks. Growing can move
        // the memory, which would invalidate a buffer still in flight; queueing more than one
        // transfer would therefore break this class.
        scratch_.resize(std::max(scratch_.size(), static_cast<std::size_t>(size)));
        return {scratch_.data(), size};
    }
    void Commit(std::tuple<unsigned char*, int> buffer) override {
        // A negative count adds nothing; cast unclamped to the unsigned type, it would turn into a
        // huge total and trip the byte limit.
        bytes_ += static_cast<std::uint64_t>(std::max(std::get<1>(buffer), 0));
    }
    void Discard(std::tuple<unsigned char*, int>) override {}
    // Neither a short nor an empty transfer says that nothing follows; only silence does.
    bool AbortRequested() override { return false; }
    void OnSubmitted() override {}

    bool BoundReached() const { return bound_reached_; }
    std::uint64_t Bytes() const { return bytes_; }

private:
    std::vector<unsigned char> scratch_;
    std::chrono::steady_clock::time_point deadline_;
    std::uint64_t bytes_ = 0;
    bool bound_reached_ = false;
};

// Drains what waits in the endpoint: ends at the first time-out (the normal end), clears a
// halt, and raises EndpointStillSending at its bound.
void Drain(cy::BulkEndPoint& endpoint) {
    const auto start = std::chrono::steady_clock::now();
    // The deadline is fixed once from `start`, so it bounds the whole drain, whereas
    // kDrainTimeoutMs bounds the wait of a single read.
    DrainBuffer buffer(static_cast<std::size_t>(std::max(cywrapper::MaxPacketSize(endpoint), 0)),
                       start + std::chrono::milliseconds(kDrainTimeLimitMs));
    try {
        cywrapper::ReadPipe(endpoint, buffer, 1, 1, kDrainTimeoutMs);
    } catch (const cy::XferStalled&) {
        // Unlike in ReceiveData, a stall is no error here: no acquisition is running whose data
        // could be incomplete. A failure of the reset itself does reach the caller.
        cywrapper::ResetPipe(endpoint);
        return;
    } catch (const cy::XferTimeout&) {
        return;
    }
    // Reached only when ReadPipe returned normally. A time-out or stall has already left the
    // function, even if the bound was hit as well, since the endpoint had then stopped sending.
    if (buffer.BoundReached()) {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        throw vexo_usbdev::EndpointStillSending(
            fmt::format("Endpoint {:#04x} was still sending after draining {:d} bytes in {:d} ms", endpoint.Address(),
                        buffer.Bytes(), elapsed.count()),
            buffer.Bytes());
    }
}

// One receive from the data endpoint into `buffer`, with the endpoint's mutex held: `packets`
// (a function of the endpoint) per transfer and `transfers` transfers queued. A cancelled
// receive (an abort) returns what arrived; a stall clears the halt and goes on as the error.
template <class PacketsOf>
std::size_t ReceiveData(CyDeviceBulkEpGetter& bulk, AllocatingBufferBase& buffer,
                        vexo_usbdev::DataStreamBase::ReceiveCallbacks callbacks, PacketsOf&& packets_of,
                        unsigned transfers, bool continuous) {
    cy::BulkEndPoint& endpoint = bulk.GetCyBulkEp(kDataIn);
    // Held until the receive ends, callbacks included, so a callback must not start another
    // receive or a drain on this endpoint. A drain from another thread waits here for its turn.
    std::lock_guard lock(bulk.GetBulkMutex(endpoint.Address()));
    buffer.SetStop(!continuous);
    buffer.OnDataCallback = std::move(callbacks.OnDataCallback);
    buffer.OnSubmittedCallback = Once(std::move(callbacks.OnSubmittedCallback));
    std::size_t received = 0;
    try {
        received = static_cast<std::size_t>(
            cywrapper::ReadPipe(endpoint, buffer, packets_of(endpoint), transfers, kReceiveTimeoutMs));
    } catch (const cy::XferStalled&) {
        // Does not return, so the allocation check below is skipped after a stall. Blocks
        // delivered before the stall stay with the callback's receiver.
        ResetAndRethrow(endpoint);
    } catch (const cy::XferCancelled&) {
        // The exception took ReadPipe's return value with it, so the count comes from the
        // provider's running total of committed bytes.
        received = buffer.ByteTotal();
    }
    // Checked after both a normal and a cancelled end: running out of memory must not pass for a
    // short but complete acquisition.
    if (buffer.AllocationFailed()) throw std::runtime_error(kAllocationFailed);
    return received;
}

// Number of endpoint packets that make up one frame, rounded down. A packet size of zero or less
// yields 0 and so avoids the division by zero.
unsigned FramePackets(const cy::BulkEndPoint& endpoint) {
    const int size = cywrapper::MaxPacketSize(endpoint);
    return size <= 0 ? 0u : kFrameBytes / static_cast<unsigned>(size);
}

}  // namespace

// --- allocating providers ------------------------------------------------------------------

AllocatingBufferBase::AllocatingBufferBase()
    : OnDataCallback([](vexo_usbdev::DataStreamBase::DataBuffer, int) {}), OnSubmittedCallback(Noop) {}

std::tuple<unsigned char*, int> Tpx3PacketBufferImpl::GetNext(int size) {
    // The block belongs to the wrapper until it comes back through Commit or Discard, one of which
    // has to release it. Pool blocks with headroom must go back through FreePooledWithHeadroom,
    // not through delete.
    std::byte* block = vexo::AllocatePooledWithHeadroom(static_cast<std::size_t>(size));
    if (block == nullptr) {
        VEXO_LOG_INFO("{:s}", kAllocationFailed);
        allocation_failed_ = true;
        return {nullptr, 0};
    }
    // Remembered so that Commit can tell a full transfer from a short one.
    transfer_size_ = size;
    return {reinterpret_cast<unsigned char*>(block), size};
}

// Static, so that its address can serve as the deleter of a DataBuffer that outlives this
// provider.
void Tpx3PacketBufferImpl::deallocate(std::byte* data) { vexo::FreePooledWithHeadroom(data); }

// Takes ownership first, so the block is freed on every path that does not pass it on. With
// 4096-byte transfers, counts of 4096, 1000, 0 give two callbacks, and the 0 sets stop_. Counts of
// 4096, 0 give a callback with 4096 and one with 0; the latter also sets stop_ unless the stream
// is continuous.
void Tpx3PacketBufferImpl::Commit(std::tuple<unsigned char*, int> buffer) {
    auto [data, count] = buffer;
    vexo_usbdev::DataStreamBase::DataBuffer owned(reinterpret_cast<std::byte*>(data), &deallocate);
    if (count > 0) {
        total_ += static_cast<std::uint64_t>(count);
        // Full transfers are the size the wrapper asked for; anything shorter ends a shutter.
        last_was_full_ = count >= transfer_size_;
        OnDataCallback(std::move(owned), count);
        return;
    }
    // An empty transfer right after a full one: the shutter's data ended exactly on the
    // transfer boundary. The handler needs to see that end, as an empty last buffer; in a
    // continuous stream it is not the end of the stream.
    if (last_was_full_) {
        // Cleared so that one boundary is reported once: a second empty transfer in a row falls
        // through to the stop below, even in a continuous stream.
        last_was_full_ = false;
        OnDataCallback(std::move(owned), 0);
        if (!continuous_) stop_ = true;
        return;
    }
    stop_ = true;
}

// For blocks that are not to be delivered: they return to the pool without touching the totals or
// the callback.
void Tpx3PacketBufferImpl::Discard(std::tuple<unsigned char*, int> buffer) {
    deallocate(reinterpret_cast<std::byte*>(std::get<0>(buffer)));
}

std::tuple<unsigned char*, int> TpxFrameAllocBufferImpl::GetNext(int size) {
    // The non-throwing form makes a failed allocation visible as null, which ends the read in the
    // same way as in the pooled provider.
    auto* block = new (std::nothrow) std::byte[static_cast<std::size_t>(size)];
    if (block == nullptr) {
        VEXO_LOG_ERROR("{:s}", kAllocationFailed);
        allocation_failed_ = true;
        return {nullptr, 0};
    }
    return {reinterpret_cast<unsigned char*>(block), size};
}

// Matches the array new in GetNext; the two have to be changed together.
void TpxFrameAllocBufferImpl::deallocate(std::byte* data) { delete[] data; }

// Empty transfers are dropped here and their block freed on return; unlike the pooled provider,
// this one neither reports them nor sets stop_.
void TpxFrameAllocBufferImpl::Commit(std::tuple<unsigned char*, int> buffer) {
    auto [data, count] = buffer;
    vexo_usbdev::DataStreamBase::DataBuffer owned(reinterpret_cast<std::byte*>(data), &deallocate);
    if (count > 0) {
        total_ += static_cast<std::uint64_t>(count);
        OnDataCallback(std::move(owned), count);
    }
}

void TpxFrameAllocBufferImpl::Discard(std::tuple<unsigned char*, int> buffer) {
    deallocate(reinterpret_cast<std::byte*>(std::get<0>(buffer)));
}

// --- caller-buffer providers ---------------------------------------------------------------

TpxSingleFrameFixedBufferImpl::TpxSingleFrameFixedBufferImpl(const unsigned char* data, std::size_t length)
    : cursor_(const_cast<unsigned char*>(data)),
      remaining_(static_cast<int>(std::min<std::size_t>(length, std::numeric_limits<int>::max()))) {
    // Member initialisers run before this check, which is why the length is clamped there before
    // its conversion to int.
    if (length > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::invalid_argument("Pixel configuration too large");
}

// Cuts the caller's data into consecutive pieces without copying. Ten bytes asked for in fours
// come out as 4, 4 and 2; after that the result is null with length 0, which marks the end of the
// data.
std::tuple<unsigned char*, int> TpxSingleFrameFixedBufferImpl::GetNext(int size) {
    const int n = std::min(size, remaining_);
    unsigned char* piece = cursor_;
    if (size >= remaining_) {
        cursor_ = nullptr;
        remaining_ = 0;
    } else {
        cursor_ += n;
        remaining_ -= n;
    }
    return {piece, n};
}

TpxSingleFrameFixedCircularBufferImpl::TpxSingleFrameFixedCircularBufferImpl(unsigned char* data,
                                                                             std::size_t length)
    : start_(data), length_(static_cast<int>(length)) {
    if (length > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::invalid_argument("Pixel configuration buffer too large");
}

// Ten bytes of caller memory asked for in fours are handed out as 4, 4 and 2; from the fourth call
// on, each request gets a scratch block of its own with the full size.
std::tuple<unsigned char*, int> TpxSingleFrameFixedCircularBufferImpl::GetNext(int size) {
    if (offset_ < length_) {
        const int n = std::min(size, length_ - offset_);
        unsigned char* piece = start_ + offset_;
        offset_ += n;
        return {piece, n};
    }
    // The caller's buffer is handed out completely: never give a transfer memory that another
    // one may still be filling.
    scratch_.emplace_back(static_cast<std::size_t>(size));
    return {scratch_.back().data(), size};
}

// Compares start addresses only, so it recognises a block just by the pointer GetNext returned,
// not by one into its middle.
bool TpxSingleFrameFixedCircularBufferImpl::IsScratch(const unsigned char* p) const {
    return std::any_of(scratch_.begin(), scratch_.end(), [p](const auto& s) { return s.data() == p; });
}

void TpxSingleFrameFixedCircularBufferImpl::Commit(std::tuple<unsigned char*, int> buffer) {
    auto [data, count] = buffer;
    if (count == 0) {
        stop_ = true;
        return;
    }
    // Only bytes that landed in scratch count as overflow; those in the caller's memory are
    // already where they belong.
    if (count > 0 && IsScratch(data)) overflow_ += static_cast<std::size_t>(count);
}

// --- first family --------------------------------------------------------------------------

std::size_t BndkBulkStream::Receive(ReceiveCallbacks callbacks, unsigned packets, unsigned transfers,
                                    bool continuous) {
    // A new provider for each receive, so totals, the stop flag and the allocation failure start
    // afresh.
    Tpx3PacketBufferImpl buffer(continuous);
    return ReceiveData(
        bulk_, buffer, std::move(callbacks), [packets](const cy::BulkEndPoint&) { return packets; }, transfers,
        continuous);
}

std::size_t BndkBulkStream::Tpx3ReceiveDataDrivenPackets(ReceiveCallbacks callbacks) {
    return Receive(std::move(callbacks), kDataDrivenPackets, kDataDrivenTransfers, false);
}
std::size_t BndkBulkStream::Tpx3ReceiveDataDrivenPacketsContinuously(ReceiveCallbacks callbacks) {
    return Receive(std::move(callbacks), kDataDrivenPackets, kDataDrivenTransfers, true);
}
std::size_t BndkBulkStream::Tpx3ReceiveFrameBasedPackets(ReceiveCallbacks callbacks) {
    return Receive(std::move(callbacks), kFrameBasedPackets, kFrameBasedTransfers, false);
}
std::size_t BndkBulkStream::Tpx3ReceiveFrameBasedPacketsContinuously(ReceiveCallbacks callbacks) {
    return Receive(std::move(callbacks), kFrameBasedPackets, kFrameBasedContinuousTransfers, true);
}

// Uses the same packet count as the data-driven receives, so the result follows the endpoint's
// packet size: twice the packet size, twice the bytes.
int BndkBulkStream::Tpx3DataDrivenTransferBytes() {
    return static_cast<int>(kDataDrivenPackets) * cywrapper::MaxPacketSize(bulk_.GetCyBulkEp(kDataIn));
}

// Waiting for the endpoint's mutex here would block until the receive had ended by itself. The
// cancelled receive ends in ReceiveData, which returns the bytes that arrived so far.
void BndkBulkStream::AbortReceive() { cywrapper::AbortPipe(bulk_.GetCyBulkEp(kDataIn)); }

// Waits for a running receive to finish, then empties the endpoint. EndpointStillSending passes
// through to the caller if the device does not fall silent.
void BndkBulkStream::EnusureReceiveNotHalted() {
    cy::BulkEndPoint& endpoint = bulk_.GetCyBulkEp(kDataIn);
    std::lock_guard lock(bulk_.GetBulkMutex(endpoint.Address()));
    Drain(endpoint);
}

// --- second family -------------------------------------------------------------------------

std::size_t KolpBulkStream::Receive(ReceiveCallbacks callbacks, unsigned transfers, bool continuous) {
    TpxFrameAllocBufferImpl buffer;
    return ReceiveData(bulk_, buffer, std::move(callbacks), FramePackets, transfers, continuous);
}

// Queues one transfer more than there are frames: a request for 1 frame uses 2 transfers.
std::size_t KolpBulkStream::TpxReceiveFrame(ReceiveCallbacks callbacks, unsigned frames) {
    return Receive(std::move(callbacks), frames + 1, false);
}
std::size_t KolpBulkStream::TpxReceiveFrameContinuously(ReceiveCallbacks callbacks) {
    return Receive(std::move(callbacks), kContinuousFrameTransfers, true);
}

void KolpBulkStream::AbortReceive() { cywrapper::AbortPipe(bulk_.GetCyBulkEp(kDataIn)); }

void KolpBulkStream::EnsureEndpointsNotHalted() {
    cy::BulkEndPoint& out = bulk_.GetCyBulkEp(kConfigOut);
    cy::BulkEndPoint& in = bulk_.GetCyBulkEp(kDataIn);
    // scoped_lock acquires both mutexes without risking a deadlock against a thread that takes
    // them in the other order.
    std::scoped_lock lock(bulk_.GetBulkMutex(kConfigOut), bulk_.GetBulkMutex(kDataIn));
    // The output endpoint is reset unconditionally, as there is nothing to read from it; the input
    // endpoint is reset only if the drain meets a stall.
    cywrapper::ResetPipe(out);
    Drain(in);
}

void KolpBulkStream::TpxSendReceivePixelConfiguration(const unsigned char* out_data, std::size_t out_length,
                                                      std::size_t* written, unsigned char* in_data,
                                                      std::size_t in_length, std::size_t* read) {
    cy::BulkEndPoint& out = bulk_.GetCyBulkEp(kConfigOut);
    cy::BulkEndPoint& in = bulk_.GetCyBulkEp(kDataIn);
    std::scoped_lock lock(bulk_.GetBulkMutex(kConfigOut), bulk_.GetBulkMutex(kDataIn));

    const int out_packet = cywrapper::MaxPacketSize(out);
    const unsigned out_packets = out_packet <= 0 ? 0u : kPixelConfigOutChunk / static_cast<unsigned>(out_packet);
    TpxSingleFrameFixedBufferImpl source(out_data, out_length);
    long long sent = 0;
    try {
        sent = cywrapper::WritePipe(out, source, out_packets, static_cast<unsigned>(out_length / kPixelConfigOutChunk),
                                    kPixelConfigTimeoutMs);
    } catch (const cy::XferStalled&) {
        // Leaves before the read starts, so neither `*written` nor `*read` is set.
        ResetAndRethrow(out);
    }

    TpxSingleFrameFixedCircularBufferImpl sink(in_data, in_length);
    long long received = 0;
    try {
        received = cywrapper::ReadPipe(in, sink, FramePackets(in), static_cast<unsigned>(in_length / kFrameBytes + 1),
                                       kPixelConfigTimeoutMs);
    } catch (const cy::XferStalled&) {
        ResetAndRethrow(in);
    }
    if (sink.OverflowBytes() > 0)
        VEXO_LOG_WARNING("Pixel configuration read back {:d} bytes more than its buffer holds; they were dropped",
                         sink.OverflowBytes());
    if (written != nullptr) *written = static_cast<std::size_t>(sent);
    // The received count includes what went to scratch. If 100 bytes fit and 108 arrive, 8 of them
    // are overflow and `*read` becomes 100. Both outputs are optional and are set only after write
    // and read have succeeded.
    if (read != nullptr) *read = static_cast<std::size_t>(received) - sink.OverflowBytes();
}

}  // namespace vexo_cyusb

/*
 * Carries out control and interrupt transfers, locates endpoints and derives their packet sizes.
 * An EpTransfer submits one libusb transfer and blocks its caller until the Context's event thread
 * runs OnTransferCompleted, which publishes the result under a process-wide mutex. The endpoint
 * remembers its current transfer so that another thread can abort it. Locks are taken in the order
 * endpoint, transfer, completion; the callback takes only the last, so it can run while Abort
 * waits. The factory functions check an address against the active configuration and return
 * endpoints that borrow the device's handle and share its context.
 */
#include "cywrapper/endpoints.hpp"

#include <libusb.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "cywrapper/errors.hpp"
#include "vexo_log/log.hpp"

namespace cywrapper {
namespace cyusb {
namespace {

// The completion wait of every EpTransfer. One process-wide condition variable: waits are
// rare (one per control or interrupt transfer) and the predicate is per transfer. The
// notifying side holds the mutex, so a waiter cannot return (and free its transfer) before
// the event thread is done touching it.
std::mutex& CompletionMutex() {
    // A function-local static is built on first use in a thread-safe way, so this does not depend
    // on the initialisation order of source files.
    static std::mutex m;
    return m;
}
std::condition_variable& CompletionCv() {
    static std::condition_variable cv;
    return cv;
}

// The predicate is tested before sleeping, so a completion that came earlier is not missed. There
// is no time limit: the wait needs a running event thread and would block for good if called on
// that thread.
void WaitCompleted(const EpTransfer::Result& result) {
    std::unique_lock lock(CompletionMutex());
    CompletionCv().wait(lock, [&] { return result.completed.load(std::memory_order_acquire); });
}

}  // namespace

// The buffer stays the caller's and must remain valid until the transfer has completed. A null
// pointer is accepted with length 0.
EpTransfer::EpTransfer(unsigned char* data, int length, unsigned timeout)
    : timeout_(timeout), data_(data), length_(length) {
    if (length != 0 && data == nullptr) throw std::invalid_argument("invalid data pointer provided");
    // The argument is the number of isochronous packets, which control, bulk and interrupt
    // transfers do not use.
    libusb_transfer* t = libusb_alloc_transfer(0);
    if (t == nullptr) impl::cyusb::RaiseLibUsbError(LIBUSB_ERROR_NO_MEM);
    transfer_.store(t, std::memory_order_release);
}

EpTransfer::~EpTransfer() {
    // The lock lets an Abort that is still using the transfer finish first. libusb forbids freeing
    // a transfer in flight, so no submission may be pending here.
    std::lock_guard lock(mutex_);
    if (libusb_transfer* t = transfer_.exchange(nullptr)) libusb_free_transfer(t);
}

EpTransfer::EpTransfer(EpTransfer&& other) noexcept {
    // std::lock acquires both mutexes without risk of deadlock when two moves run in opposite
    // directions; the guards merely adopt them for release.
    std::lock(mutex_, other.mutex_);
    std::lock_guard a(mutex_, std::adopt_lock);
    std::lock_guard b(other.mutex_, std::adopt_lock);
    transfer_.store(other.transfer_.exchange(nullptr));
    result_.status = other.result_.status;
    result_.actual_length = other.result_.actual_length;
    result_.completed.store(other.result_.completed.load());
    submitted_ = other.submitted_;
    aborted_ = other.aborted_;
    timeout_ = other.timeout_;
    data_ = other.data_;
    length_ = other.length_;
    // The callback writes through user_data, so it must point to this object's result. Move only a
    // transfer that is not in flight, because a thread in other.AwaitResult keeps watching the old
    // result. The moved-from object has no transfer left, and AwaitResult must not be called on
    // it.
    if (libusb_transfer* t = transfer_.load()) t->user_data = &result_;
}

std::tuple<int, int> EpTransfer::AwaitResult() {
    {
        // Submission and Abort exclude each other through this lock. An Abort that comes first
        // makes this call return cancelled with 0 bytes and submit nothing; one that comes later
        // finds submitted_ set and cancels.
        std::lock_guard lock(mutex_);
        if (aborted_) return {LIBUSB_TRANSFER_CANCELLED, 0};
        libusb_transfer* t = transfer_.load(std::memory_order_relaxed);
        t->user_data = &result_;
        t->callback = &EpTransfer::OnTransferCompleted;
        // Cleared before submission because the callback may run before libusb_submit_transfer
        // returns. Clearing it afterwards could erase the completion and leave the wait below
        // without an end.
        result_.completed.store(false, std::memory_order_relaxed);
        const int rc = libusb_submit_transfer(t);
        if (rc != 0) impl::cyusb::RaiseLibUsbError(rc);
        submitted_ = true;
    }
    // The wait runs with mutex_ released, otherwise Abort could not get in to cancel.
    WaitCompleted(result_);
    return {result_.status, result_.actual_length};
}

void EpTransfer::Abort() {
    std::lock_guard lock(mutex_);
    // Set even when nothing has been submitted yet, so that a later AwaitResult gives up at once.
    aborted_ = true;
    libusb_transfer* t = transfer_.load(std::memory_order_relaxed);
    if (t == nullptr || !submitted_) return;
    // A successful cancel is only a request; the callback still follows, and returning earlier
    // would let the caller release memory libusb still uses. A nonzero code means no cancellation
    // was started, for instance because the transfer has already finished, so there is nothing to
    // wait for.
    if (libusb_cancel_transfer(t) == 0) WaitCompleted(result_);
}

void EpTransfer::OnTransferCompleted(libusb_transfer* transfer) {
    auto* result = static_cast<Result*>(transfer->user_data);
    std::lock_guard lock(CompletionMutex());
    result->status = transfer->status;
    // Kept for every status: a time-out or a cancellation reports how far the transfer got.
    result->actual_length = transfer->actual_length;
    // Written last with release order, so a thread that sees true also sees the status and length
    // above.
    result->completed.store(true, std::memory_order_release);
    // All waiters share one condition variable, and AwaitResult and Abort may wait for the same
    // transfer. Waking just one thread could pick the wrong one.
    CompletionCv().notify_all();
}

EndPointBase::EndPointBase(libusb_device_handle* handle, std::shared_ptr<Context> context) noexcept
    : handle_(handle), context_(std::move(context)) {}

EndPointBase::~EndPointBase() {
    // Cancelling needs the event thread to deliver the callback, so the context share is released
    // only after Abort has returned.
    Abort();
    context_.reset();
}

// Only the handle and the context change owner. A transfer in progress stays registered with
// other, so an endpoint should be idle when it is moved.
EndPointBase::EndPointBase(EndPointBase&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), context_(std::move(other.context_)) {}

EndPointBase& EndPointBase::operator=(EndPointBase&& other) noexcept {
    if (this != &other) {
        // The current transfer runs on the old handle and context, so it has to end before they
        // are replaced.
        Abort();
        handle_ = std::exchange(other.handle_, nullptr);
        context_ = std::move(other.context_);
    }
    return *this;
}

std::shared_ptr<EpTransfer> EndPointBase::BeginTransfer(unsigned char* data, int length, unsigned timeout) {
    // Built before the lock is taken: a bad argument or a failed allocation throws and leaves the
    // endpoint unchanged.
    auto transfer = std::make_shared<EpTransfer>(data, length, timeout);
    std::lock_guard lock(mutex_);
    // The endpoint keeps one reference for Abort and the caller gets another, so neither can free
    // the transfer under the other. One transfer is remembered at a time; a second call replaces
    // the first, which Abort can then no longer reach.
    transfer_ = transfer;
    in_flight_.store(true, std::memory_order_release);
    return transfer;
}

void EndPointBase::EndTransfer() {
    // Waits here while an Abort is under way, so the endpoint does not drop the transfer in the
    // middle of a cancellation.
    std::lock_guard lock(mutex_);
    transfer_.reset();
    in_flight_.store(false, std::memory_order_release);
}

void EndPointBase::Abort() {
    std::lock_guard lock(mutex_);
    // The mutex stays held while the cancelled transfer completes, so BeginTransfer and
    // EndTransfer on this endpoint block until then. A transfer that was begun but not yet
    // submitted is just marked as aborted.
    if (in_flight_.load(std::memory_order_acquire) && transfer_) transfer_->Abort();
    in_flight_.store(false, std::memory_order_release);
}

ControlEndPoint::ControlEndPoint(libusb_device_handle* handle, std::shared_ptr<Context> context,
                                 uint32_t max_packet_size) noexcept
    : EndPointBase(handle, std::move(context)), max_packet_size_(max_packet_size) {}

BulkEndPoint::BulkEndPoint(libusb_device_handle* handle, std::shared_ptr<Context> context,
                           uint8_t address, int max_packet_size) noexcept
    : EndPointBase(handle, std::move(context)), address_(address), max_packet_size_(max_packet_size) {}

BulkEndPoint::~BulkEndPoint() {
    std::lock_guard lock(mutex_);
    engine_.reset();
}

BulkEndPoint::BulkEndPoint(BulkEndPoint&& other) noexcept
    : EndPointBase(std::move(other)), address_(other.address_), max_packet_size_(other.max_packet_size_) {
    std::lock_guard lock(other.mutex_);
    engine_ = std::move(other.engine_);
}

BulkEndPoint& BulkEndPoint::operator=(BulkEndPoint&& other) noexcept {
    if (this != &other) {
        // The base assignment moves only the base part, so the address, packet size and engine of
        // other are still intact below. It also aborts this endpoint's own transfer before the
        // address changes.
        EndPointBase::operator=(std::move(other));
        address_ = other.address_;
        max_packet_size_ = other.max_packet_size_;
        std::scoped_lock lock(mutex_, other.mutex_);
        engine_ = std::move(other.engine_);
    }
    return *this;
}

// The weak pointer means that the endpoint does not keep the engine alive.
void BulkEndPoint::SetCancellation(std::weak_ptr<impl::ICancellation> engine) {
    std::lock_guard lock(mutex_);
    engine_ = std::move(engine);
}

// Returns null when no engine was set or it is already gone. Otherwise the returned pointer keeps
// it alive while the caller uses it.
std::shared_ptr<impl::ICancellation> BulkEndPoint::GetCancellation() const {
    std::lock_guard lock(mutex_);
    return engine_.lock();
}

InterruptEndPoint::InterruptEndPoint(libusb_device_handle* handle, std::shared_ptr<Context> context,
                                     uint8_t address, int max_packet_size) noexcept
    : EndPointBase(handle, std::move(context)), address_(address), max_packet_size_(max_packet_size) {}

}  // namespace cyusb

namespace impl::cyusb {

// bcd_usb 0x0200 with 64 gives 64 bytes, while 0x0300 with 9 gives 1 << 9 = 512 bytes.
uint32_t ControlPacketSize(uint16_t bcd_usb, uint8_t max_packet_size0) {
    // Up to USB 2 the field is the size itself; from USB 3 on it is an exponent.
    if ((bcd_usb >> 8) <= 2) {
        if (max_packet_size0 == 0)
            throw std::runtime_error("Device reports an unusable control endpoint packet size 0");
        return max_packet_size0;
    }
    // The limit keeps the shift in range; the largest accepted exponent, 15, gives 32768.
    if (max_packet_size0 > 15)
        throw std::runtime_error(fmt::format(
            "Device reports an unusable control endpoint packet size exponent {}", max_packet_size0));
    return 1u << max_packet_size0;
}

namespace {
// Base packet size and transactions per microframe from wMaxPacketSize; both must be usable.
int BasePacketSize(uint8_t address, uint16_t w_max_packet_size) {
    // Bits 0 to 10 hold the packet size and bits 11 and 12 the additional transactions per
    // microframe. 0x1400 splits into size 1024 and mult 2, which makes 3 * 1024 = 3072 bytes.
    const int size = w_max_packet_size & 0x7FF;
    const int mult = (w_max_packet_size >> 11) & 0x3;
    // 1024 is the largest packet of any USB speed; mult 3 is reserved.
    if (size == 0 || size > 1024 || mult == 3)
        throw std::runtime_error(fmt::format(
            "EndPoint {:#04x} reports an unusable packet size (wMaxPacketSize {:#06x})", address,
            w_max_packet_size));
    return (mult + 1) * size;
}
}  // namespace

int BulkPacketSize(uint8_t address, uint16_t w_max_packet_size, int burst) {
    const int size = BasePacketSize(address, w_max_packet_size);
    // A negative burst means that there is no companion descriptor. Otherwise the field counts the
    // packets beyond the first: size 1024 with burst 3 gives 4096, and burst 0 leaves 1024.
    if (burst < 0) return size;
    if (burst > 15)
        throw std::runtime_error(
            fmt::format("EndPoint {:#04x} reports an unusable burst size {}", address, burst));
    return size * (burst + 1);
}

// A positive companion value is used as it stands and w_max_packet_size is not examined. The value
// -1, for no companion, falls back to the endpoint's own field, and 0 is refused.
int InterruptPacketSize(uint8_t address, uint16_t w_max_packet_size, int bytes_per_interval) {
    if (bytes_per_interval == 0)
        throw std::runtime_error(
            fmt::format("EndPoint {:#04x} reports an interval size of 0 bytes", address));
    if (bytes_per_interval > 0) return bytes_per_interval;
    return BasePacketSize(address, w_max_packet_size);
}

}  // namespace impl::cyusb

namespace {

// The order must match kWhat in NotAnEndpointText, which is indexed by these values.
enum class EpKind { BulkIn, BulkOut, InterruptIn, InterruptOut };

struct FoundEndpoint {
    uint16_t w_max_packet_size = 0;
    int companion_value = -1;  // burst (bulk) or bytes per interval (interrupt); -1 when none
};

std::string NotAnEndpointText(uint8_t address, EpKind kind) {
    static constexpr const char* kWhat[] = {" is not a BULK IN endpoint", " is not a BULK OUT endpoint",
                                            " is not an INTERRUPT IN endpoint",
                                            " is not an INTERRUPT OUT endpoint"};
    // Address 0x82 prints as "0x82" and 0x02 as "0x02"; bits 4 to 6 do not appear in the text.
    return fmt::format("EndPoint 0x{}{:X}{}", (address & 0x80) ? 8 : 0, address & 0xF,
                       kWhat[static_cast<int>(kind)]);
}

// Returns copies of the needed fields, because the descriptors they come from are freed on return.
// Raises when the address is missing or has another direction or type than kind asks for.
FoundEndpoint FindEndpoint(cyusb::Device& device, uint8_t address, EpKind kind) {
    const bool want_in = kind == EpKind::BulkIn || kind == EpKind::InterruptIn;
    const int want_type = (kind == EpKind::BulkIn || kind == EpKind::BulkOut) ? LIBUSB_TRANSFER_TYPE_BULK
                                                                              : LIBUSB_TRANSFER_TYPE_INTERRUPT;
    libusb_config_descriptor* config = nullptr;
    const int rc = libusb_get_active_config_descriptor(libusb_get_device(device.Handle()), &config);
    if (rc != 0) impl::cyusb::RaiseLibUsbError(rc);
    // Frees the configuration on the exceptions thrown below as well.
    std::unique_ptr<libusb_config_descriptor, void (*)(libusb_config_descriptor*)> guard(
        config, libusb_free_config_descriptor);

    // The first descriptor with this address decides, in interface and then alternate setting
    // order. Its type is checked only after the search, so a later setting that would fit is not
    // considered.
    const libusb_endpoint_descriptor* found = nullptr;
    for (int i = 0; i < config->bNumInterfaces && found == nullptr; ++i) {
        const libusb_interface& itf = config->interface[i];
        for (int a = 0; a < itf.num_altsetting && found == nullptr; ++a) {
            const libusb_interface_descriptor& alt = itf.altsetting[a];
            for (int e = 0; e < alt.bNumEndpoints; ++e) {
                if (alt.endpoint[e].bEndpointAddress == address) {
                    found = &alt.endpoint[e];
                    break;
                }
            }
        }
    }
    const bool is_in = (address & 0x80) != 0;
    // The low two bits of bmAttributes are the transfer type. The three mismatches share one
    // message.
    if (found == nullptr || is_in != want_in || (found->bmAttributes & 0x3) != want_type)
        throw std::runtime_error(NotAnEndpointText(address, kind));

    FoundEndpoint result;
    result.w_max_packet_size = found->wMaxPacketSize;
    // At lower speeds companion_value stays -1, which the packet size functions take as "no
    // companion". The lookup reads data inside the configuration descriptor, so it must happen
    // before guard frees it.
    if (IsSuperSpeed(device)) {
        libusb_ss_endpoint_companion_descriptor* companion = nullptr;
        const int crc = libusb_get_ss_endpoint_companion_descriptor(device.GetContext()->Native(), found, &companion);
        if (crc != 0) impl::cyusb::RaiseLibUsbError(crc);
        result.companion_value = want_type == LIBUSB_TRANSFER_TYPE_BULK ? companion->bMaxBurst
                                                                         : companion->wBytesPerInterval;
        libusb_free_ss_endpoint_companion_descriptor(companion);
    }
    return result;
}

}  // namespace

// The endpoint shares the Context but merely borrows the handle, which the Device closes. The
// Device must therefore outlive the endpoint; this holds for the other endpoint factories too.
cyusb::ControlEndPoint ControlEndPoint0Of(cyusb::Device& device) {
    libusb_device_descriptor desc{};
    const int rc = libusb_get_device_descriptor(libusb_get_device(device.Handle()), &desc);
    if (rc != 0) impl::cyusb::RaiseLibUsbError(rc);
    return cyusb::ControlEndPoint(device.Handle(), device.GetContext(),
                                  impl::cyusb::ControlPacketSize(desc.bcdUSB, desc.bMaxPacketSize0));
}

// For a bulk endpoint companion_value is the burst count, so a SuperSpeed endpoint gets the size
// of a whole burst.
cyusb::BulkEndPoint BulkInEndPointOf(cyusb::Device& device, uint8_t address) {
    const FoundEndpoint ep = FindEndpoint(device, address, EpKind::BulkIn);
    return cyusb::BulkEndPoint(device.Handle(), device.GetContext(), address,
                               impl::cyusb::BulkPacketSize(address, ep.w_max_packet_size, ep.companion_value));
}

cyusb::BulkEndPoint BulkOutEndPointOf(cyusb::Device& device, uint8_t address) {
    const FoundEndpoint ep = FindEndpoint(device, address, EpKind::BulkOut);
    return cyusb::BulkEndPoint(device.Handle(), device.GetContext(), address,
                               impl::cyusb::BulkPacketSize(address, ep.w_max_packet_size, ep.companion_value));
}

// Here companion_value is the number of bytes per interval, not a burst count.
cyusb::InterruptEndPoint InterruptInEndPointOf(cyusb::Device& device, uint8_t address) {
    const FoundEndpoint ep = FindEndpoint(device, address, EpKind::InterruptIn);
    return cyusb::InterruptEndPoint(device.Handle(), device.GetContext(), address,
                                    impl::cyusb::InterruptPacketSize(address, ep.w_max_packet_size, ep.companion_value));
}

cyusb::InterruptEndPoint InterruptOutEndPointOf(cyusb::Device& device, uint8_t address) {
    const FoundEndpoint ep = FindEndpoint(device, address, EpKind::InterruptOut);
    return cyusb::InterruptEndPoint(device.Handle(), device.GetContext(), address,
                                    impl::cyusb::InterruptPacketSize(address, ep.w_max_packet_size, ep.companion_value));
}

namespace impl::cyusb {
namespace {

// Serves the log message of ControlXfer; an unlisted status gives "unknown".
const char* StatusName(int status) {
    switch (status) {
        case LIBUSB_TRANSFER_COMPLETED: return "completed";
        case LIBUSB_TRANSFER_ERROR: return "error";
        case LIBUSB_TRANSFER_TIMED_OUT: return "timed out";
        case LIBUSB_TRANSFER_CANCELLED: return "cancelled";
        case LIBUSB_TRANSFER_STALL: return "stall";
        case LIBUSB_TRANSFER_NO_DEVICE: return "no device";
        case LIBUSB_TRANSFER_OVERFLOW: return "overflow";
        default: return "unknown";
    }
}

}  // namespace

// Returns the number of data bytes moved, 1 for a completed request without data stage, and 0 for
// a stall. A completed request that asked for data but moved none also returns 0, so the two look
// alike to the caller.
int ControlXfer(::cywrapper::cyusb::ControlEndPoint& ep, uint8_t request_type, uint8_t request,
                uint16_t value, uint16_t index, unsigned char* data, uint16_t length, unsigned timeout) {
    VEXO_LOG_DEBUG("XFER EP={:#04x} ReqType={:02X} Request={:02X} Value={:04X} Index={:04X} Length={:d}\n"
                   "Timeout={:d}ms MaxPktSize={:d}",
                   0, request_type, request, value, index, length, timeout, ep.MaxPacketSize());
    if (length > kMaxControlDataLength)
        throw std::invalid_argument(fmt::format("Control transfer data stage of {} bytes exceeds {} bytes",
                                                length, kMaxControlDataLength));
    const bool is_in = (request_type & LIBUSB_ENDPOINT_IN) != 0;
    if (length != 0 && data == nullptr) throw std::invalid_argument("invalid data pointer provided");

    // Setup packet and data must lie in one block, so the data stage passes through this local
    // buffer and the caller's pointer is not given to libusb.
    alignas(8) unsigned char buffer[LIBUSB_CONTROL_SETUP_SIZE + kMaxControlDataLength] = {};
    libusb_fill_control_setup(buffer, request_type, request, value, index, length);
    // OUT data has to be in place before submission; IN data is copied back after completion.
    if (!is_in && length != 0) std::memcpy(buffer + LIBUSB_CONTROL_SETUP_SIZE, data, length);

    const auto [status, actual] =
        ep.TransferOnce(buffer, LIBUSB_CONTROL_SETUP_SIZE + length, timeout, [&](libusb_transfer* t) {
            libusb_fill_control_transfer(t, ep.Handle(), buffer, nullptr, nullptr, timeout);
        });
    VEXO_LOG_DEBUG("Control transfer completed ({:p}%{:d}, *{:s}, {:d}ms)", static_cast<const void*>(data),
                   actual, StatusName(status), timeout);

    switch (status) {
        case LIBUSB_TRANSFER_COMPLETED:
        case LIBUSB_TRANSFER_TIMED_OUT:
            // A request without data stage that timed out never reached the device's answer:
            // that is a failure, not the "1" of success.
            if (status == LIBUSB_TRANSFER_TIMED_OUT && length == 0)
                RaiseLibUsbXferTimeout(LIBUSB_ERROR_TIMEOUT, 0, 0);
            // A time-out with a data stage is no failure: if 16 of 64 bytes arrived, those 16 are
            // copied and 16 is returned. The clamp keeps the copy within the length the caller
            // asked for.
            if (is_in && data != nullptr)
                std::memcpy(data, buffer + LIBUSB_CONTROL_SETUP_SIZE,
                            static_cast<std::size_t>(std::clamp(actual, 0, static_cast<int>(length))));
            return length == 0 ? 1 : actual;
        // A stall is how a device refuses a request, so it is reported as 0 and not raised.
        case LIBUSB_TRANSFER_STALL:
            return 0;
        default:
            ThrowForTransferStatus(status, length, actual);
            return 0;
    }
}

// Unlike ControlXfer, this gives the caller's buffer straight to libusb, so the buffer must stay
// valid and untouched by other threads until the call returns.
int InterruptXfer(::cywrapper::cyusb::InterruptEndPoint& ep, unsigned char* data, int length, unsigned timeout) {
    VEXO_LOG_DEBUG("XFER EP={:#04x} TimeoutPerXfer={:d}ms MaxPktSize={:d}", ep.Address(), timeout,
                   ep.MaxPacketSize());
    if (length <= 0) throw std::invalid_argument("invalid transfer length");
    const auto [status, actual] = ep.TransferOnce(data, length, timeout, [&](libusb_transfer* t) {
        libusb_fill_interrupt_transfer(t, ep.Handle(), ep.Address(), data, length, nullptr, nullptr, timeout);
    });
    VEXO_LOG_DEBUG("Interrupt transfer completed ({:p}%{:d}, *{:d}, {:d}ms):{:d}", static_cast<const void*>(data),
                   length, actual, timeout, status);
    // A stall gets no special treatment here; every status goes through the common table before
    // the length is returned.
    ThrowForTransferStatus(status, length, actual);
    return actual;
}

}  // namespace impl::cyusb

// Unwraps the typed setup fields into raw integers; results and exceptions are those of
// ControlXfer.
int ControlTransfer(cyusb::ControlEndPoint& endpoint, setup_packet::RequestType request_type,
                    setup_packet::Request request, setup_packet::Value value, setup_packet::Index index,
                    unsigned char* data, setup_packet::Length length, unsigned timeout) {
    return impl::cyusb::ControlXfer(endpoint, static_cast<uint8_t>(request_type), static_cast<uint8_t>(request),
                                    static_cast<uint16_t>(value), static_cast<uint16_t>(index), data,
                                    static_cast<uint16_t>(length), timeout);
}

// Bit 7 of the address is the direction: 0x81 passes, while 0x01 throws before anything is sent.
int InterruptRead(cyusb::InterruptEndPoint& endpoint, unsigned char* data, int length, unsigned timeout) {
    if ((endpoint.Address() & 0x80) == 0) throw std::runtime_error("Not an INTERRUPT IN endpoint");
    return impl::cyusb::InterruptXfer(endpoint, data, length, timeout);
}

int InterruptWrite(cyusb::InterruptEndPoint& endpoint, unsigned char* data, int length, unsigned timeout) {
    if ((endpoint.Address() & 0x80) != 0) throw std::runtime_error("Not an INTERRUPT OUT endpoint");
    return impl::cyusb::InterruptXfer(endpoint, data, length, timeout);
}

// Clears a halt condition so that the endpoint can transfer again. Transfers pending on it should
// be cancelled first, as libusb requires.
void ResetPipe(cyusb::BulkEndPoint& endpoint) {
    const int rc = libusb_clear_halt(endpoint.Handle(), endpoint.Address());
    // Logged before the check, so a failing code reaches the log as well.
    VEXO_LOG_DEBUG("cyusb_clear_halt({:#04x}):{}", endpoint.Address(), libusb_strerror(rc));
    if (rc != 0) impl::cyusb::RaiseLibUsbError(rc);
}

// Same as ResetPipe, for an interrupt endpoint of either direction.
void ResetInterrupt(cyusb::InterruptEndPoint& endpoint) {
    const int rc = libusb_clear_halt(endpoint.Handle(), endpoint.Address());
    VEXO_LOG_DEBUG("cyusb_clear_halt({:#04x}):{:s}", endpoint.Address(), libusb_strerror(rc));
    if (rc != 0) impl::cyusb::RaiseLibUsbError(rc);
}

}  // namespace cywrapper

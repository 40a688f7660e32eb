// Endpoints of an opened device, the asynchronous transfer record behind control, interrupt
// and single bulk transfers, and the control and interrupt transfers. Bulk reading and writing
// is in bulk.hpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

#include "cywrapper/device.hpp"

struct libusb_transfer;

namespace cywrapper {
namespace impl {
class ICancellation;
}  // namespace impl

namespace cyusb {

// One asynchronous transfer, completed on the Context's event thread. The status and actual
// length are written on the event thread before the completion flag is set and read after it
// is seen.
class EpTransfer {
public:
    // A non-zero length needs data (std::invalid_argument "invalid data pointer provided");
    // allocation failure raises cyusb::Error(LIBUSB_ERROR_NO_MEM).
    EpTransfer(unsigned char* data, int length, unsigned timeout);
    ~EpTransfer();
    EpTransfer(EpTransfer&& other) noexcept;
    EpTransfer(const EpTransfer&) = delete;
    EpTransfer& operator=(const EpTransfer&) = delete;
    EpTransfer& operator=(EpTransfer&&) = delete;

    // Fills the libusb transfer under the transfer's mutex; `fill` must not submit.
    template <typename Fill>
    void Prepare(Fill&& fill) {
        std::lock_guard lock(mutex_);
        fill(transfer_.load(std::memory_order_relaxed));
    }

    // Submits and waits for completion: (libusb_transfer_status, actual length). A submit
    // failure raises cyusb::Error. After Abort() nothing is submitted and the result is
    // (cancelled, 0).
    std::tuple<int, int> AwaitResult();
    // Cancels the transfer and waits for its completion callback. Also marks the transfer so
    // that a later AwaitResult does not submit it.
    void Abort();

    static void OnTransferCompleted(libusb_transfer* transfer);

    unsigned char* Data() const noexcept { return data_; }
    int Length() const noexcept { return length_; }
    unsigned Timeout() const noexcept { return timeout_; }

    // Where the event thread reports; the libusb transfer's user data points here.
    struct Result {
        int status = 0;
        int actual_length = 0;
        std::atomic<bool> completed{false};
    };

private:
    std::atomic<libusb_transfer*> transfer_{nullptr};
    // Guards the libusb transfer against a concurrent submit, cancel or free, and the
    // submitted/aborted marks.
    std::mutex mutex_;
    Result result_;
    bool submitted_ = false;
    bool aborted_ = false;
    unsigned timeout_ = 0;
    unsigned char* data_ = nullptr;
    int length_ = 0;
};

class EndPointBase {
public:
    EndPointBase(libusb_device_handle* handle, std::shared_ptr<Context> context) noexcept;
    // Aborts a transfer in flight, then releases the Context.
    ~EndPointBase();
    // Takes the handle and the Context; starts with an empty slot and a mutex of its own.
    EndPointBase(EndPointBase&& other) noexcept;
    EndPointBase& operator=(EndPointBase&& other) noexcept;
    EndPointBase(const EndPointBase&) = delete;
    EndPointBase& operator=(const EndPointBase&) = delete;

    std::shared_ptr<EpTransfer> BeginTransfer(unsigned char* data, int length, unsigned timeout);
    void EndTransfer();
    // One asynchronous transfer in this endpoint's slot, so that Abort() cancels it: `fill`
    // fills the libusb transfer (see EpTransfer::Prepare), then this waits for its completion.
    // Returns (libusb_transfer_status, actual length); a submit failure raises cyusb::Error.
    template <typename Fill>
    std::tuple<int, int> TransferOnce(unsigned char* data, int length, unsigned timeout, Fill&& fill) {
        std::shared_ptr<EpTransfer> transfer = BeginTransfer(data, length, timeout);
        struct EndGuard {
            EndPointBase& ep;
            ~EndGuard() { ep.EndTransfer(); }
        } end{*this};
        transfer->Prepare(std::forward<Fill>(fill));
        return transfer->AwaitResult();
    }
    // Cancels the transfer in flight, if any (device close, endpoint destruction).
    void Abort();
    bool IsTransferInFlight() const noexcept { return in_flight_.load(std::memory_order_acquire); }

    libusb_device_handle* Handle() const noexcept { return handle_; }
    const std::shared_ptr<Context>& GetContext() const noexcept { return context_; }

protected:
    libusb_device_handle* handle_ = nullptr;
    std::shared_ptr<Context> context_;
    std::shared_ptr<EpTransfer> transfer_;
    std::atomic<bool> in_flight_{false};
    // Guards transfer_ and in_flight_ (and, on bulk endpoints, the engine handle).
    mutable std::mutex mutex_;
};

class ControlEndPoint : public EndPointBase {
public:
    ControlEndPoint(libusb_device_handle* handle, std::shared_ptr<Context> context,
                    uint32_t max_packet_size) noexcept;
    ControlEndPoint(ControlEndPoint&&) noexcept = default;
    ControlEndPoint& operator=(ControlEndPoint&&) noexcept = default;
    uint32_t MaxPacketSize() const noexcept { return max_packet_size_; }

private:
    uint32_t max_packet_size_ = 0;
};

class BulkEndPoint : public EndPointBase {
public:
    BulkEndPoint(libusb_device_handle* handle, std::shared_ptr<Context> context, uint8_t address,
                 int max_packet_size) noexcept;
    ~BulkEndPoint();
    BulkEndPoint(BulkEndPoint&& other) noexcept;
    BulkEndPoint& operator=(BulkEndPoint&& other) noexcept;
    uint8_t Address() const noexcept { return address_; }
    int MaxPacketSize() const noexcept { return max_packet_size_; }

    // The queued engine that runs (or last ran) on this endpoint, for AbortPipe.
    void SetCancellation(std::weak_ptr<impl::ICancellation> engine);
    std::shared_ptr<impl::ICancellation> GetCancellation() const;

private:
    uint8_t address_ = 0;
    int max_packet_size_ = 0;
    std::weak_ptr<impl::ICancellation> engine_;
};

class InterruptEndPoint : public EndPointBase {
public:
    InterruptEndPoint(libusb_device_handle* handle, std::shared_ptr<Context> context,
                      uint8_t address, int max_packet_size) noexcept;
    InterruptEndPoint(InterruptEndPoint&&) noexcept = default;
    InterruptEndPoint& operator=(InterruptEndPoint&&) noexcept = default;
    uint8_t Address() const noexcept { return address_; }
    int MaxPacketSize() const noexcept { return max_packet_size_; }

private:
    uint8_t address_ = 0;
    int max_packet_size_ = 0;
};

}  // namespace cyusb

namespace setup_packet {
enum class RequestType : uint8_t {};
enum class Request : uint8_t {};
enum class Value : uint16_t {};
enum class Index : uint16_t {};
enum class Length : uint16_t {};
}  // namespace setup_packet

// The largest data stage of any request the system makes.
inline constexpr int kMaxControlDataLength = 4096;

// Endpoint makers. Descriptor values are checked: a device reporting a packet size that
// cannot be used is refused with std::runtime_error.
cyusb::ControlEndPoint ControlEndPoint0Of(cyusb::Device& device);
cyusb::BulkEndPoint BulkInEndPointOf(cyusb::Device& device, uint8_t address);
cyusb::BulkEndPoint BulkOutEndPointOf(cyusb::Device& device, uint8_t address);
cyusb::InterruptEndPoint InterruptInEndPointOf(cyusb::Device& device, uint8_t address);
cyusb::InterruptEndPoint InterruptOutEndPointOf(cyusb::Device& device, uint8_t address);

inline uint8_t EndPointAddress(const cyusb::ControlEndPoint&) { return 0; }
inline uint8_t EndPointAddress(const cyusb::BulkEndPoint& ep) { return ep.Address(); }
inline uint8_t EndPointAddress(const cyusb::InterruptEndPoint& ep) { return ep.Address(); }
inline uint32_t MaxPacketSize(const cyusb::ControlEndPoint& ep) { return ep.MaxPacketSize(); }
inline int MaxPacketSize(const cyusb::BulkEndPoint& ep) { return ep.MaxPacketSize(); }
inline int MaxPacketSize(const cyusb::InterruptEndPoint& ep) { return ep.MaxPacketSize(); }

// Packet sizes from raw descriptor fields (exposed for the checks' own tests). Each throws
// std::runtime_error naming the endpoint when the value cannot be used.
namespace impl::cyusb {
uint32_t ControlPacketSize(uint16_t bcd_usb, uint8_t max_packet_size0);
// `burst` < 0 when no SuperSpeed companion descriptor was read.
int BulkPacketSize(uint8_t address, uint16_t w_max_packet_size, int burst);
// `bytes_per_interval` < 0 when no SuperSpeed companion descriptor was read.
int InterruptPacketSize(uint8_t address, uint16_t w_max_packet_size, int bytes_per_interval);
}  // namespace impl::cyusb

// Returns the bytes of the data stage moved, or 1 for a request without data stage; 0 when
// the device stalled the request. A timed-out request with data returns what arrived; a
// timed-out request without data raises cyusb::XferTimeout. Other failures raise by the
// transfer status table.
int ControlTransfer(cyusb::ControlEndPoint& endpoint, setup_packet::RequestType request_type,
                    setup_packet::Request request, setup_packet::Value value,
                    setup_packet::Index index, unsigned char* data, setup_packet::Length length,
                    unsigned timeout);

// Bytes transferred; failures raise by the transfer status table (a time-out keeps the bytes
// that arrived in `data` and reports their count).
int InterruptRead(cyusb::InterruptEndPoint& endpoint, unsigned char* data, int length, unsigned timeout);
int InterruptWrite(cyusb::InterruptEndPoint& endpoint, unsigned char* data, int length, unsigned timeout);

void ResetPipe(cyusb::BulkEndPoint& endpoint);
void ResetInterrupt(cyusb::InterruptEndPoint& endpoint);

}  // namespace cywrapper

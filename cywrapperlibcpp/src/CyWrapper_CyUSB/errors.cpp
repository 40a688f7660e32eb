/*
 * Turns libusb results into exceptions. Two entry points share one path: a transfer status goes
 * through MapTransferStatus, a function's return code through MapErrorCode, and both yield a
 * Mapped pair of kind and libusb code. Raise then picks the exception type from the kind and
 * passes the byte counts on for time-outs and cancellations. A result of kind None returns
 * normally, so callers can pass in successes too.
 */
#include "cywrapper/errors.hpp"

#include <libusb.h>

#include <array>

namespace cywrapper {
namespace cyusb {

// The text is built from the argument, as the base class is constructed before code_ is set.
Error::Error(int code) : std::runtime_error(GetErrorString(code)), code_(code) {}

std::string Error::GetErrorString(int code) {
    return libusb_strerror(code);
}

}  // namespace cyusb

namespace impl::cyusb {
namespace {

struct StatusRow {
    int status;
    Mapped mapped;
};

// The transfer status table. A cancelled transfer carries LIBUSB_ERROR_IO like a generic
// error: libusb has no code of its own for it and callers tell the two apart by type.
constexpr std::array<StatusRow, 7> kStatusTable{{
    {LIBUSB_TRANSFER_COMPLETED, {ErrorKind::None, LIBUSB_SUCCESS}},
    {LIBUSB_TRANSFER_ERROR, {ErrorKind::Error, LIBUSB_ERROR_IO}},
    {LIBUSB_TRANSFER_TIMED_OUT, {ErrorKind::Timeout, LIBUSB_ERROR_TIMEOUT}},
    {LIBUSB_TRANSFER_CANCELLED, {ErrorKind::Cancelled, LIBUSB_ERROR_IO}},
    {LIBUSB_TRANSFER_STALL, {ErrorKind::Stalled, LIBUSB_ERROR_PIPE}},
    {LIBUSB_TRANSFER_NO_DEVICE, {ErrorKind::Error, LIBUSB_ERROR_NO_DEVICE}},
    {LIBUSB_TRANSFER_OVERFLOW, {ErrorKind::Error, LIBUSB_ERROR_OVERFLOW}},
}};

}  // namespace

Mapped MapTransferStatus(int status) noexcept {
    for (const StatusRow& row : kStatusTable)
        if (row.status == status) return row.mapped;
    // A status outside the table still counts as a failure, so it can't pass for success.
    return {ErrorKind::Error, LIBUSB_ERROR_OTHER};
}

Mapped MapErrorCode(int code) noexcept {
    // libusb failures are negative, while some calls return a byte count on success, so 512 maps
    // to None just as 0 does.
    if (code >= 0) return {ErrorKind::None, LIBUSB_SUCCESS};
    switch (code) {
        case LIBUSB_ERROR_PIPE: return {ErrorKind::Stalled, code};
        case LIBUSB_ERROR_TIMEOUT: return {ErrorKind::Timeout, code};
        default: return {ErrorKind::Error, code};
    }
}

void RaiseLibUsbError(int code) { throw ::cywrapper::cyusb::Error(code); }
void RaiseLibUsbXferStalled(int code) { throw ::cywrapper::cyusb::XferStalled(code); }
void RaiseLibUsbXferTimeout(int code, long long requested, long long transferred) {
    throw ::cywrapper::cyusb::XferTimeout(code, requested, transferred);
}
void RaiseLibUsbXferCancelled(int code, long long requested, long long transferred) {
    throw ::cywrapper::cyusb::XferCancelled(code, requested, transferred);
}

void Raise(Mapped mapped, long long requested, long long transferred) {
    switch (mapped.kind) {
        case ErrorKind::None: return;
        // No break is needed: each helper throws, so control does not run into the next case.
        case ErrorKind::Error: RaiseLibUsbError(mapped.code);
        case ErrorKind::Stalled: RaiseLibUsbXferStalled(mapped.code);
        case ErrorKind::Timeout: RaiseLibUsbXferTimeout(mapped.code, requested, transferred);
        case ErrorKind::Cancelled: RaiseLibUsbXferCancelled(mapped.code, requested, transferred);
    }
    // Reached only with a kind outside the enumerators above, which must not pass as success.
    RaiseLibUsbError(LIBUSB_ERROR_OTHER);
}

void ThrowForTransferStatus(int status, long long requested, long long transferred) {
    Raise(MapTransferStatus(status), requested, transferred);
}

void ThrowForErrorCode(int code, long long requested, long long transferred) {
    Raise(MapErrorCode(code), requested, transferred);
}

}  // namespace impl::cyusb
}  // namespace cywrapper

// Failures of the USB transport. Every libusb code and every libusb transfer status is turned
// into one of these types in one place (errors.cpp); the layers above let them through and the
// C frame reports them all as -1.
#pragma once

#include <stdexcept>
#include <string>

namespace cywrapper {
namespace cyusb {

// A libusb failure: its code and libusb's English text for it.
class Error : public std::runtime_error {
public:
    explicit Error(int code);
    int GetErrorCode() const noexcept { return code_; }
    static std::string GetErrorString(int code);

private:
    int code_;
};

// The endpoint answered with a STALL handshake (LIBUSB_ERROR_PIPE).
class XferStalled : public Error {
public:
    explicit XferStalled(int code) : Error(code) {}
};

// A transfer that ended before its bytes were through. The byte counts tell how far it got;
// for the queued bulk engine "requested" is what had been submitted.
class XferIncomplete : public Error {
public:
    XferIncomplete(int code, long long requested, long long transferred)
        : Error(code), requested_(requested), transferred_(transferred) {}
    long long BytesRequested() const noexcept { return requested_; }
    long long BytesTransferred() const noexcept { return transferred_; }

private:
    long long requested_;
    long long transferred_;
};

class XferTimeout : public XferIncomplete {
public:
    using XferIncomplete::XferIncomplete;
};

class XferCancelled : public XferIncomplete {
public:
    using XferIncomplete::XferIncomplete;
};

}  // namespace cyusb

// A firmware image could not be validated or loaded; the text is that of the first failure.
class FirmwareDownloadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace impl::cyusb {

// The kinds of failure the transport distinguishes, as the one mapping table yields them.
enum class ErrorKind { None, Error, Stalled, Timeout, Cancelled };

struct Mapped {
    ErrorKind kind;
    int code;  // the libusb error code the exception carries
};

// libusb_transfer_status -> our failure; unknown statuses map to LIBUSB_ERROR_OTHER.
Mapped MapTransferStatus(int status) noexcept;
// libusb error code (as returned by synchronous calls) -> our failure; 0 and positive counts
// map to None.
Mapped MapErrorCode(int code) noexcept;

[[noreturn]] void RaiseLibUsbError(int code);
[[noreturn]] void RaiseLibUsbXferStalled(int code);
[[noreturn]] void RaiseLibUsbXferTimeout(int code, long long requested, long long transferred);
[[noreturn]] void RaiseLibUsbXferCancelled(int code, long long requested, long long transferred);
// Raises what `mapped` names; returns only for ErrorKind::None.
void Raise(Mapped mapped, long long requested, long long transferred);
// Raises the failure of a transfer status; returns when the transfer completed.
void ThrowForTransferStatus(int status, long long requested, long long transferred);
// Raises the failure of a libusb code (synchronous calls); returns for codes >= 0.
void ThrowForErrorCode(int code, long long requested, long long transferred);

}  // namespace impl::cyusb
}  // namespace cywrapper

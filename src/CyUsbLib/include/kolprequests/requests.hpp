// The second family's own vendor requests and status codes. Its status word is read directly,
// without the zero-length probe of the first family, and words 0x04000000..0x04FFFFFF are its
// own codes; every other word decodes as in cyrequests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cyrequests/errors.hpp"
#include "cyrequests/requests.hpp"

namespace kolprequests {

// Carries the low 24 bits of a status word whose top byte is 4, so a handler for CodedError
// catches this family's errors together with the shared ones. Words are read and sorted in
// error::RaiseLastErrorWhenNonZero.
class KOLPRequestsError : public cyrequests::CodedError {
public:
    using cyrequests::CodedError::CodedError;
};

namespace impl {
enum class kolp_error_code : int {};
const char* TranslateError(kolp_error_code code);
}  // namespace impl

// These go out as bRequest with wValue 0, unlike the shared requests, where wValue selects the
// operation. Bias and FSR use one number for both reading and writing; only the direction bit of
// the request type tells them apart.
inline constexpr std::uint8_t kRequestBias = 0x10;
inline constexpr std::uint8_t kRequestChipLayout = 0x15;
inline constexpr std::uint8_t kRequestFsr = 0x16;
inline constexpr std::uint8_t kRequestSingleFrame = 0x19;
inline constexpr std::uint8_t kRequestConfigurationMatrix = 0x1A;
inline constexpr std::uint8_t kRequestMultiFrame = 0x1B;
inline constexpr std::uint8_t kRequestStop = 0x1C;

inline constexpr unsigned kFsrLength = 32;
inline constexpr unsigned kChipLayoutLength = 256;
inline constexpr unsigned kChipLayoutHeader = 8;
// 256 - 8 = 248. The 64-bit type lets a product of two 32-bit counts be compared without wrapping,
// provided the product is formed in 64 bits too: 65536 * 65536 would be 0 in 32 bits.
inline constexpr std::uint64_t kMaxChipPositions = kChipLayoutLength - kChipLayoutHeader;
inline constexpr int kChipConfigOverflow = 5;

namespace error {
namespace impl {
// Throws KOLPRequestsError for the family's own codes; returns for any other word.
void RaiseByError(int word);
}  // namespace impl

// Returns only for a word that names no error: 0, or the AXI source with code 0 (0x02000000). It
// costs one control transfer, and the caller must still hold the endpoint's mutex from the request
// being checked.
template <class Ep>
void RaiseLastErrorWhenNonZero(Ep& ep, unsigned timeout) {
    unsigned char bytes[4];
    // A buffer left unwritten then reads as "Pending" instead of 0, which would pass for success.
    cyrequests::detail::StoreU32(bytes, 0xFFFFFFFFu);
    const int result = cyrequests::detail::Control(ep, cyrequests::kVendorIn, cyrequests::kRequestStatus, 0, 0,
                                                   bytes, 4, timeout);
    // Thrown directly, because RaiseLastError would come back here and ask the stalled device
    // again.
    if (result <= 0) throw cyrequests::GenericError("GetLastError stalled");
    cyrequests::detail::RequireFullReply(result, 4, cyrequests::kRequestStatus);
    const auto word = static_cast<int>(cyrequests::detail::LoadU32(bytes));
    // Must run before the shared decoder, whose sources are only 0 to 3. For example, 0x04000005
    // leaves here as a KOLPRequestsError, while 0x01000005 passes through and becomes an I2cError
    // below.
    impl::RaiseByError(word);
    // Hands over the word already read, so the decoder makes no second request to the device.
    cyrequests::impl::CheckErrorStatus([word] { return word; });
}

template <class Ep>
[[noreturn]] void RaiseLastError(Ep& ep, unsigned timeout) {
    RaiseLastErrorWhenNonZero(ep, timeout);
    // Reached when the device refused a request yet its status word names no error; the throw also
    // keeps the [[noreturn]] promise.
    throw cyrequests::GenericError("Unknown error - last error is zero");
}

}  // namespace error

namespace detail {

// Same contract as the shared Checked, but both paths use this family's status read, so its own
// codes are recognised. A successful request without data gives 1, hence 0 and below count as
// refusal.
template <class Ep>
void Checked(Ep& ep, int result, unsigned status_timeout) {
    if (result <= 0) error::RaiseLastError(ep, status_timeout);
    error::RaiseLastErrorWhenNonZero(ep, status_timeout);
}

template <class Ep>
void SendFloat(Ep& ep, std::uint8_t request, float value, unsigned request_timeout, unsigned status_timeout) {
    unsigned char bytes[4];
    // Sent as the float's bit pattern, low byte first: 1.0f is 0x3F800000 and goes out as 00 00 80
    // 3F.
    cyrequests::detail::StoreFloat(bytes, value);
    Checked(ep, cyrequests::detail::Control(ep, cyrequests::kVendorOut, request, 0, 0, bytes, 4, request_timeout),
            status_timeout);
}

// A request without data and without status check: only a refusal is explained.
template <class Ep>
void Plain(Ep& ep, std::uint8_t request, unsigned request_timeout, unsigned status_timeout) {
    if (cyrequests::detail::Control(ep, cyrequests::kVendorOut, request, 0, 0, nullptr, 0, request_timeout) <= 0)
        error::RaiseLastError(ep, status_timeout);
}

}  // namespace detail

namespace chip {

struct ChipConfig {
    std::vector<std::vector<std::uint8_t>> rows;
    std::uint32_t rowCount = 0;
    std::uint32_t columnCount = 0;
};

namespace detail {
// Parses a layout reply of `size` bytes (the bytes the device sent). Throws KOLPRequestsError 5
// for more than 248 chip positions, GenericError for a reply too short for its own layout.
ChipConfig parseChipConfigBuffer(const unsigned char* buffer, std::size_t size);
}  // namespace detail

// `destination` must have room for 32 bytes. It is written only after the reply proved complete
// and the status word clean, so on any exception it keeps its old contents.
template <class Ep>
void ReadFsr(Ep& ep, std::uint8_t chip, unsigned char* destination, unsigned request_timeout,
             unsigned status_timeout) {
    unsigned char bytes[kFsrLength] = {};
    // The chip number travels in the high byte of wIndex: chip 2 gives 0x0200.
    const int result = cyrequests::detail::Control(ep, cyrequests::kVendorIn, kRequestFsr, 0,
                                                   static_cast<std::uint16_t>(chip << 8), bytes, kFsrLength,
                                                   request_timeout);
    if (result <= 0) error::RaiseLastError(ep, status_timeout);
    cyrequests::detail::RequireFullReply(result, kFsrLength, kRequestFsr);
    error::RaiseLastErrorWhenNonZero(ep, status_timeout);
    std::memcpy(destination, bytes, kFsrLength);
}

template <class Ep>
void WriteFsr(Ep& ep, std::uint8_t chip, const unsigned char* source, unsigned request_timeout,
              unsigned status_timeout) {
    unsigned char bytes[kFsrLength];
    // The transfer function takes a non-const pointer, so the caller's 32 bytes are sent from a
    // local copy.
    std::memcpy(bytes, source, kFsrLength);
    // Fully qualified because inside this namespace plain `detail` finds chip::detail, which has
    // no Checked.
    kolprequests::detail::Checked(ep,
                                  cyrequests::detail::Control(ep, cyrequests::kVendorOut, kRequestFsr, 0,
                                                              static_cast<std::uint16_t>(chip << 8), bytes,
                                                              kFsrLength, request_timeout),
                                  status_timeout);
}

template <class Ep>
ChipConfig GetChipConfiguration(Ep& ep, unsigned request_timeout, unsigned status_timeout) {
    auto buffer = std::make_unique<unsigned char[]>(kChipLayoutLength);
    const int result = cyrequests::detail::Control(ep, cyrequests::kVendorIn, kRequestChipLayout, 0, 0,
                                                   buffer.get(), kChipLayoutLength, request_timeout);
    if (result <= 0) error::RaiseLastError(ep, status_timeout);
    // The layout's length varies, so no full 256-byte reply is demanded; the parser gets the
    // received count and judges completeness from that.
    return detail::parseChipConfigBuffer(buffer.get(), static_cast<std::size_t>(result));
}

}  // namespace chip

namespace bias {

template <class Ep>
void SetVoltage(Ep& ep, float volts, unsigned request_timeout, unsigned status_timeout) {
    detail::SendFloat(ep, kRequestBias, volts, request_timeout, status_timeout);
}

// Not followed by a status read: the answer is the device's own.
template <class Ep>
float GetVoltage(Ep& ep, unsigned request_timeout, unsigned status_timeout) {
    unsigned char bytes[4] = {};
    const int result =
        cyrequests::detail::Control(ep, cyrequests::kVendorIn, kRequestBias, 0, 0, bytes, 4, request_timeout);
    if (result <= 0) error::RaiseLastError(ep, status_timeout);
    cyrequests::detail::RequireFullReply(result, 4, kRequestBias);
    return cyrequests::detail::LoadFloat(bytes);
}

}  // namespace bias

namespace acquisition {

// Returns once the device has accepted the request and reported no error; the frame's data does
// not pass through this call.
template <class Ep>
void AcquireFrame(Ep& ep, float shutter, unsigned request_timeout, unsigned status_timeout) {
    detail::SendFloat(ep, kRequestSingleFrame, shutter, request_timeout, status_timeout);
}

template <class Ep>
void AcquireMultiFrame(Ep& ep, float shutter, unsigned request_timeout, unsigned status_timeout) {
    detail::SendFloat(ep, kRequestMultiFrame, shutter, request_timeout, status_timeout);
}

template <class Ep>
void Stop(Ep& ep, unsigned request_timeout, unsigned status_timeout) {
    detail::Plain(ep, kRequestStop, request_timeout, status_timeout);
}

}  // namespace acquisition

namespace pixel {

// Only triggers the operation: the request has no data stage, so no matrix contents are passed
// here.
template <class Ep>
void WriteReadConfigurationMatrix(Ep& ep, unsigned request_timeout, unsigned status_timeout) {
    detail::Plain(ep, kRequestConfigurationMatrix, request_timeout, status_timeout);
}

}  // namespace pixel
}  // namespace kolprequests

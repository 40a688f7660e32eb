// Vendor requests on the control endpoint, as function templates over the endpoint type so
// that they run on the wrapper's ControlEndPoint and on scripted endpoints alike. An endpoint
// type is usable when `ControlTransfer(ep, RequestType, Request, Value, Index, data, Length,
// timeout)` resolves for it (the wrapper's, or one found by argument-dependent lookup): it
// returns the bytes moved, 1 for a request without data stage, and 0 when the device stalled.
//
// The caller holds the control endpoint's mutex for the whole exchange, status read included,
// so that the status word belongs to the request that failed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "cyrequests/errors.hpp"
#include "cywrapper/endpoints.hpp"

namespace cyrequests {

inline constexpr std::uint8_t kVendorIn = 0xC0;
inline constexpr std::uint8_t kVendorOut = 0x40;

// Item kinds select bRequest; wValue selects the operation.
inline constexpr std::uint8_t kRequestStatus = 0x00;
inline constexpr std::uint8_t kRequestCommand = 0x01;
inline constexpr std::uint8_t kRequestVersion = 0x02;
inline constexpr std::uint8_t kRequestState = 0x03;
inline constexpr std::uint8_t kRequestAdc = 0x05;
inline constexpr std::uint8_t kRequestI2c = 0x92;
inline constexpr std::uint8_t kRequestAxi = 0xB1;
inline constexpr std::uint8_t kRequestSpi = 0xD5;

inline constexpr std::uint16_t kOpCount = 0;
inline constexpr std::uint16_t kOpName = 1;
inline constexpr std::uint16_t kOpGet = 2;
inline constexpr std::uint16_t kOpSet = 3;
inline constexpr std::uint16_t kOpLimits = 4;

inline constexpr unsigned kNameLength = 32;
inline constexpr unsigned kVersionLength = 15;
// A command's data stage; also the largest item list a device may report.
inline constexpr unsigned kMaxCommandData = 4096;
inline constexpr int kMaxItemCount = 4096;
// The controller bridges at most this much to I2C or SPI in one request.
inline constexpr unsigned kMaxBusData = 512;

namespace detail {

template <class Ep>
int Control(Ep& ep, std::uint8_t request_type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
            unsigned char* data, std::uint16_t length, unsigned timeout) {
    namespace sp = cywrapper::setup_packet;
    using cywrapper::ControlTransfer;
    return ControlTransfer(ep, sp::RequestType{request_type}, sp::Request{request}, sp::Value{value},
                           sp::Index{index}, data, sp::Length{length}, timeout);
}

// A reply shorter than a fixed-size answer would leave stale bytes in the value: refused.
inline void RequireFullReply(int result, unsigned expected, std::uint8_t request) {
    if (result >= 0 && static_cast<unsigned>(result) < expected)
        throw GenericError(fmt::format("Incomplete reply to request {:#04x}: {:d} of {:d} bytes", request,
                                       result, expected));
}

inline std::uint32_t LoadU32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline void StoreU32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline float LoadFloat(const unsigned char* p) {
    const std::uint32_t bits = LoadU32(p);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

inline void StoreFloat(unsigned char* p, float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    StoreU32(p, bits);
}

}  // namespace detail

namespace error {

// First family: a zero-length probe answers "no error" by completing; only when the device
// stalls it is the word itself read.
template <class Ep>
std::uint32_t ReadLastError(Ep& ep, unsigned timeout) {
    if (detail::Control(ep, kVendorOut, kRequestStatus, 0, 0, nullptr, 0, timeout) == 1) return 0;
    unsigned char bytes[4];
    detail::StoreU32(bytes, 0xFFFFFFFFu);
    const int result = detail::Control(ep, kVendorIn, kRequestStatus, 0, 0, bytes, 4, timeout);
    if (result <= 0) throw GenericError("GetLastError stalled");
    detail::RequireFullReply(result, 4, kRequestStatus);
    return detail::LoadU32(bytes);
}

template <class Ep>
void RaiseLastErrorWhenNonZero(Ep& ep, unsigned timeout) {
    impl::CheckErrorStatus([&] { return static_cast<int>(ReadLastError(ep, timeout)); });
}

// After a request that the device refused: always throws.
template <class Ep>
[[noreturn]] void RaiseLastError(Ep& ep, unsigned timeout) {
    RaiseLastErrorWhenNonZero(ep, timeout);
    throw GenericError("Unknown error - last error is zero");
}

}  // namespace error

namespace detail {

// Count of the items of a kind. Refuses a count no firmware publishes, before anything is
// reserved or looped over.
template <class Ep>
int GetCount(Ep& ep, std::uint8_t kind, unsigned timeout) {
    unsigned char bytes[4];
    StoreU32(bytes, 0xFFFFFFFFu);
    const int result = Control(ep, kVendorIn, kind, kOpCount, 0, bytes, 4, timeout);
    if (result <= 0) error::RaiseLastError(ep, timeout);
    RequireFullReply(result, 4, kind);
    const auto count = static_cast<std::int32_t>(LoadU32(bytes));
    if (count < 0 || count > kMaxItemCount)
        throw GenericError(fmt::format("Device reports {:d} items of kind {:#04x}; 0 to {:d} are accepted", count,
                                       kind, kMaxItemCount));
    return count;
}

// The name bytes exactly as many as the device sent (zero bytes included); empty when the
// request was refused.
template <class Ep>
std::string GetName(Ep& ep, std::uint8_t kind, std::uint16_t index, unsigned length, unsigned timeout) {
    unsigned char buffer[kNameLength] = {};
    const int result = Control(ep, kVendorIn, kind, kOpName, index, buffer, static_cast<std::uint16_t>(length), timeout);
    if (result <= 0) return {};
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(result));
}

template <class Ep>
std::uint32_t GetWord(Ep& ep, std::uint8_t kind, std::uint16_t index, unsigned request_timeout,
                      unsigned status_timeout) {
    unsigned char bytes[4];
    StoreU32(bytes, 0xFFFFFFFFu);
    const int result = Control(ep, kVendorIn, kind, kOpGet, index, bytes, 4, request_timeout);
    if (result <= 0) error::RaiseLastError(ep, status_timeout);
    RequireFullReply(result, 4, kind);
    return LoadU32(bytes);
}

template <class Ep>
void GetPair(Ep& ep, std::uint8_t kind, std::uint16_t op, std::uint16_t index, unsigned char (&bytes)[8],
             unsigned timeout) {
    std::memset(bytes, 0, sizeof bytes);
    const int result = Control(ep, kVendorIn, kind, op, index, bytes, 8, timeout);
    if (result <= 0) error::RaiseLastError(ep, timeout);
    RequireFullReply(result, 8, kind);
}

// A request that changes the device: a refusal is explained, a success is confirmed.
template <class Ep>
void Checked(Ep& ep, int result, unsigned status_timeout) {
    if (result <= 0) error::RaiseLastError(ep, status_timeout);
    error::RaiseLastErrorWhenNonZero(ep, status_timeout);
}

}  // namespace detail

namespace command {

template <class Ep>
void Invoke(Ep& ep, std::uint16_t index, unsigned request_timeout, unsigned status_timeout) {
    detail::Checked(ep, detail::Control(ep, kVendorOut, kRequestCommand, kOpGet, index, nullptr, 0, request_timeout),
                    status_timeout);
}

namespace detail {

// Data longer than one request can carry is refused: cutting it would report a command as
// done that the device never received whole.
// Returns the bytes moved (a zero-length request that succeeded counts as none).
template <class Ep>
unsigned InvokeWithData(Ep& ep, std::uint8_t requestType, std::uint16_t index, unsigned char* data, unsigned length,
                        unsigned request_timeout, unsigned status_timeout) {
    if (length > kMaxCommandData)
        throw std::invalid_argument(
            fmt::format("Command data of {:d} bytes exceeds the {:d} bytes of one request", length, kMaxCommandData));
    const int result = cyrequests::detail::Control(ep, requestType, kRequestCommand, kOpGet, index, data,
                                                   static_cast<std::uint16_t>(length), request_timeout);
    cyrequests::detail::Checked(ep, result, status_timeout);
    return std::min(static_cast<unsigned>(result), length);
}

}  // namespace detail

template <class Ep>
void Invoke(Ep& ep, std::uint16_t index, unsigned char* data, unsigned length, unsigned request_timeout,
            unsigned status_timeout) {
    detail::InvokeWithData(ep, kVendorOut, index, data, length, request_timeout, status_timeout);
}

// Returns the bytes the device sent; a shorter reply leaves the rest of `data` untouched.
template <class Ep>
unsigned InvokeDataIn(Ep& ep, std::uint16_t index, unsigned char* data, unsigned length, unsigned request_timeout,
                      unsigned status_timeout) {
    return detail::InvokeWithData(ep, kVendorIn, index, data, length, request_timeout, status_timeout);
}

namespace detail {
template <class Ep>
std::string GetName(Ep& ep, std::uint16_t index, unsigned timeout) {
    return cyrequests::detail::GetName(ep, kRequestCommand, index, kNameLength, timeout);
}
}  // namespace detail

}  // namespace command

namespace version {

template <class Ep>
std::string GetString(Ep& ep, std::uint16_t index, unsigned request_timeout, unsigned status_timeout) {
    unsigned char buffer[16] = {};
    const int result = detail::Control(ep, kVendorIn, kRequestVersion, kOpGet, index, buffer, kVersionLength,
                                       request_timeout);
    if (result <= 0) error::RaiseLastError(ep, status_timeout);
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(result));
}

namespace detail {
template <class Ep>
std::string GetName(Ep& ep, std::uint16_t index, unsigned timeout) {
    return cyrequests::detail::GetName(ep, kRequestVersion, index, kVersionLength, timeout);
}
}  // namespace detail

}  // namespace version

namespace adc {

template <class Ep>
float GetValue(Ep& ep, std::uint16_t index, unsigned request_timeout, unsigned status_timeout) {
    unsigned char bytes[4];
    detail::StoreU32(bytes, detail::GetWord(ep, kRequestAdc, index, request_timeout, status_timeout));
    return detail::LoadFloat(bytes);
}

template <class Ep>
std::pair<float, float> GetRange(Ep& ep, std::uint16_t index, unsigned timeout) {
    unsigned char bytes[8];
    detail::GetPair(ep, kRequestAdc, kOpSet, index, bytes, timeout);
    return {detail::LoadFloat(bytes), detail::LoadFloat(bytes + 4)};
}

namespace detail {
template <class Ep>
std::string GetName(Ep& ep, std::uint16_t index, unsigned timeout) {
    return cyrequests::detail::GetName(ep, kRequestAdc, index, kNameLength, timeout);
}
}  // namespace detail

}  // namespace adc

namespace state {

template <class Ep>
int GetValue(Ep& ep, std::uint16_t index, unsigned request_timeout, unsigned status_timeout) {
    return static_cast<int>(detail::GetWord(ep, kRequestState, index, request_timeout, status_timeout));
}

template <class Ep>
void SetValue(Ep& ep, std::uint16_t index, int value, unsigned request_timeout, unsigned status_timeout) {
    unsigned char bytes[4];
    detail::StoreU32(bytes, static_cast<std::uint32_t>(value));
    detail::Checked(ep, detail::Control(ep, kVendorOut, kRequestState, kOpSet, index, bytes, 4, request_timeout),
                    status_timeout);
}

template <class Ep>
std::pair<int, int> GetLimits(Ep& ep, std::uint16_t index, unsigned timeout) {
    unsigned char bytes[8];
    detail::GetPair(ep, kRequestState, kOpLimits, index, bytes, timeout);
    return {static_cast<int>(detail::LoadU32(bytes)), static_cast<int>(detail::LoadU32(bytes + 4))};
}

namespace detail {
template <class Ep>
std::string GetName(Ep& ep, std::uint16_t index, unsigned timeout) {
    return cyrequests::detail::GetName(ep, kRequestState, index, kNameLength, timeout);
}
}  // namespace detail

}  // namespace state

namespace axi {

template <class Ep>
std::uint32_t Read(Ep& ep, std::uint32_t address, unsigned request_timeout, unsigned status_timeout) {
    unsigned char bytes[4] = {};
    const int result = detail::Control(ep, kVendorIn, kRequestAxi, static_cast<std::uint16_t>(address & 0xFFFF),
                                       static_cast<std::uint16_t>(address >> 16), bytes, 4, request_timeout);
    if (result < 1) error::RaiseLastError(ep, status_timeout);
    detail::RequireFullReply(result, 4, kRequestAxi);
    return detail::LoadU32(bytes);
}

template <class Ep>
void Write(Ep& ep, std::uint32_t address, std::uint32_t value, unsigned request_timeout, unsigned status_timeout) {
    unsigned char bytes[4];
    detail::StoreU32(bytes, value);
    detail::Checked(ep,
                    detail::Control(ep, kVendorOut, kRequestAxi, static_cast<std::uint16_t>(address & 0xFFFF),
                                    static_cast<std::uint16_t>(address >> 16), bytes, 4, request_timeout),
                    status_timeout);
}

}  // namespace axi

namespace i2c {

// `address` is the bus address byte with the read flag in bit 0. The controller has one
// addressable I2C bus: the request has no field for another, so any other bus is refused
// rather than silently served by bus 0.
template <class Ep>
void Transfer(Ep& ep, std::uint8_t bus, std::uint8_t address, const unsigned char* sub_address,
              unsigned sub_address_length, unsigned char* data, unsigned length, unsigned request_timeout,
              unsigned status_timeout) {
    if (bus != 0) throw std::invalid_argument(fmt::format("I2C bus {:d} cannot be addressed; only bus 0", bus));
    if (sub_address_length > 2)
        throw std::invalid_argument(fmt::format("I2C sub-address of {:d} bytes; at most 2", sub_address_length));
    if (sub_address_length > 0 && sub_address == nullptr) throw std::invalid_argument("I2C sub-address missing");
    std::uint16_t value = 0;
    std::uint16_t index = address;
    if (sub_address_length == 1) {
        value = sub_address[0];
        index |= 0x100;
    } else if (sub_address_length == 2) {
        value = static_cast<std::uint16_t>((sub_address[0] << 8) | sub_address[1]);
        index |= 0x300;
    }
    const bool read = (address & 1) != 0;
    const unsigned n = length < kMaxBusData ? length : kMaxBusData;
    const int result = detail::Control(ep, read ? kVendorIn : kVendorOut, kRequestI2c, value, index, data,
                                       static_cast<std::uint16_t>(n), request_timeout);
    if (result < 1) error::RaiseLastError(ep, status_timeout);
    if (read && n > 0) detail::RequireFullReply(result, n, kRequestI2c);
    if (!read && n > 0) error::RaiseLastErrorWhenNonZero(ep, status_timeout);
}

}  // namespace i2c

namespace spi {

// Full duplex: the device clocks `tx` out on the first request and returns what it clocked in
// on the second.
template <class Ep>
void Transfer(Ep& ep, std::uint8_t bus, std::uint8_t slave, const unsigned char* tx, unsigned char* rx,
              unsigned length, unsigned request_timeout, unsigned status_timeout) {
    const auto n = static_cast<std::uint16_t>(length < kMaxBusData ? length : kMaxBusData);
    // An OUT request only reads from the buffer.
    int result = detail::Control(ep, kVendorOut, kRequestSpi, slave, bus, const_cast<unsigned char*>(tx), n,
                                 request_timeout);
    if (result >= 1) {
        result = detail::Control(ep, kVendorIn, kRequestSpi, slave, bus, rx, n, request_timeout);
        if (result >= 1) {
            if (n > 0) detail::RequireFullReply(result, n, kRequestSpi);
            return;
        }
    }
    error::RaiseLastError(ep, status_timeout);
}

}  // namespace spi
}  // namespace cyrequests

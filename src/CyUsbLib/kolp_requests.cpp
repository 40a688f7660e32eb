/*
 * Each method wraps one library call in a lambda and hands it to Locked, which runs it on the
 * control endpoint under the mutex shared with the device's other control requests. A failure is
 * logged and reaches the caller as an exception, so the info line after a Locked call is written
 * only on success. No state is kept between calls.
 */
#include "vexo_cyusb/kolp_requests.hpp"

#include <mutex>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "kolprequests/requests.hpp"
#include "logged.hpp"
#include "vexo_log/log.hpp"

namespace vexo_cyusb {
namespace {

// Given for both timeout arguments of every library call below.
constexpr unsigned kTimeoutMs = 10000;

// Two upper-case digits per byte, with a space before all but the first: bytes 10 and 255 give "0A
// FF". A length of 0 gives an empty text.
std::string HexBytes(const unsigned char* bytes, std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += fmt::format("{}{:02X}", i == 0 ? "" : " ", bytes[i]);
    return text;
}

// The request travels in the high byte of wIndex: a larger index would address another chip.
std::uint8_t ChipIndex(int chip) {
    // Without this check the cast would wrap: 256 would become chip 0 and -1 chip 255.
    if (chip < 0 || chip > 0xFF)
        throw std::out_of_range(fmt::format("Chip index {:d} does not fit the request (0 to 255)", chip));
    return static_cast<std::uint8_t>(chip);
}

// Runs `request` on the control endpoint with its mutex held; a failure is logged after the
// mutex is released and goes on unchanged.
template <class Request, class OnError>
auto Locked(CyDeviceEp0Getter& getter, Request&& request, OnError&& on_error) {
    // The lock lives inside the inner lambda, so it is gone before Logged can call `on_error`.
    return Logged(
        [&] {
            // Taken before GetCyEp0, so the endpoint is both looked up and used under the mutex.
            // The mutex is not recursive: a request must not call another method of this class.
            std::lock_guard lock(getter.GetEp0Mutex());
            return request(getter.GetCyEp0());
        },
        std::forward<OnError>(on_error));
}

}  // namespace

// `destination` must have room for kFsrLength bytes, since the log line reads that many back.
// ChipIndex runs inside the request, so a refused index is logged like a failed transfer, but
// nothing is sent.
void KolpRequests::ReadFsr(int chip, unsigned char* destination) {
    Locked(
        Getter(),
        [&](auto& ep) { kolprequests::chip::ReadFsr(ep, ChipIndex(chip), destination, kTimeoutMs, kTimeoutMs); },
        [&](const char* why) { VEXO_LOG_ERROR("Failed reading FSR - chip #{:d}: {:s}", chip, why); });
    VEXO_LOG_INFO("Bytes read for FSR \"{:d}\": {:s}", chip, HexBytes(destination, kolprequests::kFsrLength));
}

void KolpRequests::WriteFsr(int chip, const unsigned char* source) {
    Locked(
        Getter(), [&](auto& ep) { kolprequests::chip::WriteFsr(ep, ChipIndex(chip), source, kTimeoutMs, kTimeoutMs); },
        [&](const char* why) { VEXO_LOG_ERROR("Failed writing FSR - chip #{:d}: {:s}", chip, why); });
    VEXO_LOG_INFO("Bytes written for FSR \"{:d}\": {:s}", chip, HexBytes(source, kolprequests::kFsrLength));
}

int KolpRequests::ChipCount() {
    // Locked returns by value, so the layout stays usable after the mutex is released.
    const kolprequests::chip::ChipConfig config = Locked(
        Getter(), [&](auto& ep) { return kolprequests::chip::GetChipConfiguration(ep, kTimeoutMs, kTimeoutMs); },
        [&](const char* why) { VEXO_LOG_ERROR("Failed getting chip configuration: {:s}", why); });
    VEXO_LOG_INFO("Chip configuration: {:d}x{:d}", config.rowCount, config.columnCount);
    // At most 248 positions: the parser refuses larger layouts.
    return static_cast<int>(config.rowCount * config.columnCount);
}

void KolpRequests::SetBiasVoltage(float volts) {
    Locked(
        Getter(), [&](auto& ep) { kolprequests::bias::SetVoltage(ep, volts, kTimeoutMs, kTimeoutMs); },
        [&](const char* why) { VEXO_LOG_ERROR("Failed setting bias voltage: {:s}", why); });
    // The voltage asked for, not one read back from the device.
    VEXO_LOG_INFO("Bias voltage: {:f}", volts);
}

float KolpRequests::GetBiasVoltage() {
    return Locked(
        Getter(), [&](auto& ep) { return kolprequests::bias::GetVoltage(ep, kTimeoutMs, kTimeoutMs); },
        [&](const char* why) { VEXO_LOG_ERROR("Failed getting bias voltage: {:s}", why); });
}

void KolpRequests::WriteReadConfigurationMatrix() {
    Locked(
        Getter(), [&](auto& ep) { kolprequests::pixel::WriteReadConfigurationMatrix(ep, kTimeoutMs, kTimeoutMs); },
        [&](const char* why) { VEXO_LOG_ERROR("Failed writing pixel configuration: {:s}", why); });
    VEXO_LOG_INFO("Writing pixel configuration.");
}

void KolpRequests::AcquireSingleFrame(float shutter) {
    Locked(
        Getter(), [&](auto& ep) { kolprequests::acquisition::AcquireFrame(ep, shutter, kTimeoutMs, kTimeoutMs); },
        [&](const char* why) { VEXO_LOG_ERROR("Failed single frame acquistion: {:s}", why); });
    VEXO_LOG_INFO("Acquiring a single frame with shutter time {:f}", shutter);
}

// The mutex is released when the request returns, not held until AcquireStop, so other control
// requests can run in between.
void KolpRequests::AcquireHwMultiFrame(float shutter) {
    Locked(
        Getter(), [&](auto& ep) { kolprequests::acquisition::AcquireMultiFrame(ep, shutter, kTimeoutMs, kTimeoutMs); },
        [&](const char* why) { VEXO_LOG_ERROR("Failed continuous acquisition: {:s}", why); });
    VEXO_LOG_INFO("Acquiring frames with shutter time {:f}", shutter);
}

void KolpRequests::AcquireStop() {
    Locked(
        Getter(), [&](auto& ep) { kolprequests::acquisition::Stop(ep, kTimeoutMs, kTimeoutMs); },
        [&](const char* why) { VEXO_LOG_ERROR("Acquisition stopped: {:s}", why); });
    VEXO_LOG_INFO("Acquisition stopped.");
}

}  // namespace vexo_cyusb

/*
 * Runs named requests for versions, commands, ADC values and states over the control endpoint of a
 * device. The device knows its items by number, so the Query methods first read the names in
 * device order, and a name's position in that list later serves as its index. A request looks up
 * the index, takes the endpoint 0 mutex, makes the exchange and logs the result after the lock is
 * released. Until the matching list has been queried, a request by name fails as an unknown key.
 */
#include "vexo_cyusb/generic_requests.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "cyrequests/requests.hpp"
#include "logged.hpp"
#include "vexo_log/log.hpp"

namespace vexo_cyusb {
namespace {

// Reading requests and the item lists wait this long for the request and for the status word.
constexpr unsigned kRequestTimeoutMs = 10000;

// With names {"boot", "main"}, "main" gives 1. Duplicates resolve to the first entry. A missing
// name throws, as does any name while the list is still empty.
std::uint16_t IndexOf(const std::vector<std::string>& names, std::string_view name) {
    const auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) throw std::runtime_error(fmt::format("Key {:s} not found", name));
    return static_cast<std::uint16_t>(it - names.begin());
}

// Holds the endpoint 0 mutex over the count and all the names, so no other exchange under that
// mutex falls between them. The getter must already have its control endpoint, or GetCyEp0 throws.
template <class NameFn>
void QueryList(CyDeviceEp0Getter& getter, std::uint8_t kind, std::vector<std::string>& names, NameFn&& name_of) {
    std::lock_guard lock(getter.GetEp0Mutex());
    auto& ep = getter.GetCyEp0();
    const int count = cyrequests::detail::GetCount(ep, kind, kRequestTimeoutMs);
    // Cleared only after the count has arrived, so a failed count leaves the previous list in
    // place. A failure while reading names leaves those read so far.
    names.clear();
    names.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        std::string name = name_of(ep, static_cast<std::uint16_t>(i));
        // An empty name is taken as a failed request, and the error is fetched over the same
        // endpoint while the lock is still held, before another request can come between.
        if (name.empty()) cyrequests::error::RaiseLastError(ep, kRequestTimeoutMs);
        // Entries must go in without gaps, because position is the index sent to the device:
        // leaving out item 1 of 3 would make the name of item 2 resolve to 1.
        names.push_back(std::move(name));
    }
}

}  // namespace

void GenericRequests::QueryVersionList() {
    QueryList(Getter(), cyrequests::kRequestVersion, versionNames, [](auto& ep, std::uint16_t i) {
        return cyrequests::version::detail::GetName(ep, i, kRequestTimeoutMs);
    });
}

void GenericRequests::QueryCommandList() {
    QueryList(Getter(), cyrequests::kRequestCommand, commandNames, [](auto& ep, std::uint16_t i) {
        return cyrequests::command::detail::GetName(ep, i, kRequestTimeoutMs);
    });
}

void GenericRequests::QueryAdcList() {
    QueryList(Getter(), cyrequests::kRequestAdc, adcNames, [](auto& ep, std::uint16_t i) {
        return cyrequests::adc::detail::GetName(ep, i, kRequestTimeoutMs);
    });
}

void GenericRequests::QueryStateList() {
    QueryList(Getter(), cyrequests::kRequestState, stateNames, [](auto& ep, std::uint16_t i) {
        return cyrequests::state::detail::GetName(ep, i, kRequestTimeoutMs);
    });
}

// These two lookups use only the stored names: no lock is taken and nothing is sent. An unknown
// name throws without a log entry from here.
std::uint16_t GenericRequests::GetAdcIndex(std::string_view name) { return IndexOf(adcNames, name); }
std::uint16_t GenericRequests::GetStateIndex(std::string_view name) { return IndexOf(stateNames, name); }

std::string GenericRequests::GetVersion(std::string_view name, unsigned timeout) {
    std::string text = Logged(
        [&] {
            // Looked up inside the logged part, so an unknown name is reported like any other
            // failed request, and before the lock, so it does not wait for a running transfer to
            // finish.
            const std::uint16_t index = IndexOf(versionNames, name);
            std::lock_guard lock(Getter().GetEp0Mutex());
            // The caller's timeout comes first and the fixed one second, the reverse of the
            // command calls below. Both are unsigned, so swapping them would compile without
            // complaint.
            return cyrequests::version::GetString(Getter().GetCyEp0(), index, timeout, kRequestTimeoutMs);
        },
        [&](const char* why) { VEXO_LOG_ERROR("Request for version string \"{:s}\" failed: {:s}", name, why); });
    VEXO_LOG_INFO("String for version \"{:s}\": {:s}", name, text);
    return text;
}

void GenericRequests::InvokeCommand(std::string_view name, unsigned timeout) {
    Logged(
        [&] {
            const std::uint16_t index = IndexOf(commandNames, name);
            std::lock_guard lock(Getter().GetEp0Mutex());
            // Here the fixed timeout comes first and the caller's last, unlike in the version, ADC
            // and state reads.
            cyrequests::command::Invoke(Getter().GetCyEp0(), index, kRequestTimeoutMs, timeout);
        },
        [&](const char* why) { VEXO_LOG_ERROR("Request to invoke command \"{:s}\" failed: {:s}", name, why); });
    VEXO_LOG_INFO("Invoked command \"{:s}\".", name);
}

// Variant that passes a data buffer along with the command. The pointer goes on as it is, neither
// copied nor freed here, so the buffer must hold length bytes and stay valid until the call
// returns.
void GenericRequests::InvokeCommand(std::string_view name, unsigned char* data, unsigned length, unsigned timeout) {
    Logged(
        [&] {
            const std::uint16_t index = IndexOf(commandNames, name);
            std::lock_guard lock(Getter().GetEp0Mutex());
            cyrequests::command::Invoke(Getter().GetCyEp0(), index, data, length, kRequestTimeoutMs, timeout);
        },
        [&](const char* why) { VEXO_LOG_ERROR("Request to invoke command \"{:s}\" failed: {:s}", name, why); });
    VEXO_LOG_INFO("Invoked command \"{:s}\".", name);
}

// Fills the caller's buffer, which must have room for length bytes, and returns the count reported
// by InvokeDataIn. The caller needs that count to tell how much of the buffer is data.
unsigned GenericRequests::InvokeCommandDataIn(std::string_view name, unsigned char* data, unsigned length,
                                              unsigned timeout) {
    const unsigned received = Logged(
        [&] {
            const std::uint16_t index = IndexOf(commandNames, name);
            std::lock_guard lock(Getter().GetEp0Mutex());
            return cyrequests::command::InvokeDataIn(Getter().GetCyEp0(), index, data, length, kRequestTimeoutMs,
                                                     timeout);
        },
        [&](const char* why) { VEXO_LOG_ERROR("Request to invoke command \"{:s}\" failed: {:s}", name, why); });
    VEXO_LOG_INFO("Invoked command \"{:s}\".", name);
    return received;
}

float GenericRequests::GetAdc(std::string_view name, unsigned timeout) {
    const float value = Logged(
        [&] {
            const std::uint16_t index = IndexOf(adcNames, name);
            std::lock_guard lock(Getter().GetEp0Mutex());
            return cyrequests::adc::GetValue(Getter().GetCyEp0(), index, timeout, kRequestTimeoutMs);
        },
        [&](const char* why) { VEXO_LOG_ERROR("Request to get value for ADC \"{:s}\" failed: {:s}", name, why); });
    VEXO_LOG_INFO("Value for ADC \"{:s}\": {:g}", name, value);
    return value;
}

// Takes no timeout from the caller; the fixed limit of 10000 ms applies. GetStateLimits works the
// same way.
std::pair<float, float> GenericRequests::GetAdcRange(std::string_view name) {
    const auto range = Logged(
        [&] {
            const std::uint16_t index = IndexOf(adcNames, name);
            std::lock_guard lock(Getter().GetEp0Mutex());
            return cyrequests::adc::GetRange(Getter().GetCyEp0(), index, kRequestTimeoutMs);
        },
        [&](const char* why) { VEXO_LOG_ERROR("Request to get range for ADC \"{:s}\" failed: {:s}", name, why); });
    VEXO_LOG_INFO("Obtained range for ADC \"{:s}\": ({:g} -> {:g})", name, range.first, range.second);
    return range;
}

int GenericRequests::GetState(std::string_view name, unsigned timeout) {
    const int value = Logged(
        [&] {
            const std::uint16_t index = IndexOf(stateNames, name);
            std::lock_guard lock(Getter().GetEp0Mutex());
            return cyrequests::state::GetValue(Getter().GetCyEp0(), index, timeout, kRequestTimeoutMs);
        },
        [&](const char* why) {
            VEXO_LOG_ERROR("Request to get value for state \"{:s}\" failed: {:s}", name, why);
        });
    // States are logged in hexadecimal, so 26 appears as 0x1a, while the caller receives the plain
    // int.
    VEXO_LOG_INFO("Obtained value for state \"{:s}\": {:#x}", name, value);
    return value;
}

void GenericRequests::SetState(std::string_view name, int value, unsigned timeout) {
    Logged(
        [&] {
            const std::uint16_t index = IndexOf(stateNames, name);
            std::lock_guard lock(Getter().GetEp0Mutex());
            // The caller's timeout is used for both limits, whereas the reads pair it with the
            // fixed one, so a short value here shortens both.
            cyrequests::state::SetValue(Getter().GetCyEp0(), index, value, timeout, timeout);
        },
        [&](const char* why) {
            VEXO_LOG_ERROR("Request to set value \"{:#x}\" to state \"{:s}\" failed: {:s}", value, name, why);
        });
    // Reached only when the exchange did not throw, so this line in the log means SetValue
    // returned normally.
    VEXO_LOG_INFO("Successfully set value \"{:#x}\" to state \"{:s}\"", value, name);
}

std::pair<int, int> GenericRequests::GetStateLimits(std::string_view name) {
    const auto limits = Logged(
        [&] {
            const std::uint16_t index = IndexOf(stateNames, name);
            std::lock_guard lock(Getter().GetEp0Mutex());
            return cyrequests::state::GetLimits(Getter().GetCyEp0(), index, kRequestTimeoutMs);
        },
        [&](const char* why) {
            VEXO_LOG_ERROR("Request to get limits for state \"{:s}\" failed: {:s}", name, why);
        });
    // The pair is passed on in the order GetLimits gives it, and the log shows it in that order
    // too.
    VEXO_LOG_INFO("Obtained limits for state \"{:s}\": ({:#x} -> {:#x})", name, limits.first, limits.second);
    return limits;
}

}  // namespace vexo_cyusb

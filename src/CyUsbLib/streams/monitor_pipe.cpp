#include "vexo_cyusb/monitor_pipe.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "cywrapper/errors.hpp"
#include "vexo_log/log.hpp"
#include "vexo_sdkcpp/exceptions.hpp"

namespace vexo_cyusb {

namespace {

constexpr unsigned char kValid = 0x08;
constexpr unsigned char kAvailable = 0x01;
constexpr unsigned char kWarning = 0x02;
constexpr unsigned char kError = 0x04;

std::uint32_t Le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Truncation toward zero; values beyond int are clamped, a NaN is refused.
int ToInt(float value) {
    if (std::isnan(value)) throw std::runtime_error("monitor value is not a number");
    if (value >= 2147483648.0f) return std::numeric_limits<int>::max();
    if (value <= -2147483648.0f) return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

}  // namespace

MonitorInterruptPipe::~MonitorInterruptPipe() {
    try {
        std::lock_guard lock(getter_.GetIntrMutex(kEndpoint));
    } catch (const std::exception& e) {
        VEXO_LOG_WARNING("Unable to lock endpoint for monitors: {:s}", e.what());
    }
    // A read on another thread may still be reporting its records; one on this thread (an
    // observer that closes the device) is not waited for.
    Calls& calls = *calls_;
    std::unique_lock lock(calls.mutex);
    calls.pipe_destroyed = true;
    calls.done.wait(lock, [&calls] {
        return calls.running == 0 || (calls.running == 1 && calls.caller == std::this_thread::get_id());
    });
}

std::size_t MonitorInterruptPipe::MonitorReceiveFrame(vexo_impl::IMonitorObserver& observer) {
    if (mapper_ == nullptr) throw vexo_sdkcpp::exception::NullPointer("Id mapper cannot be null");
    vexo_impl::IMonitorIdMapper& mapper = *mapper_;
    // Held by this read: the pipe may be gone when the observer returns.
    const std::shared_ptr<Calls> calls = calls_;
    {
        std::lock_guard lock(calls->mutex);
        ++calls->running;
        calls->caller = std::this_thread::get_id();
    }
    struct Leave {
        Calls& calls;
        ~Leave() {
            std::lock_guard lock(calls.mutex);
            --calls.running;
            calls.done.notify_all();
        }
    } leave{*calls};

    std::vector<unsigned char> buffer;
    std::size_t n = 0;
    {
        std::lock_guard lock(getter_.GetIntrMutex(kEndpoint));
        auto& endpoint = getter_.GetCyIntrEp(kEndpoint);
        const int size = cywrapper::MaxPacketSize(endpoint);
        buffer.resize(static_cast<std::size_t>(size > 0 ? size : 0));
        try {
            n = static_cast<std::size_t>(cywrapper::InterruptRead(endpoint, buffer.data(), size, timeout_ms_));
        } catch (const cywrapper::cyusb::XferTimeout& e) {
            n = static_cast<std::size_t>(e.BytesTransferred());
            VEXO_LOG_WARNING("Monitor events timeout");
        }
    }
    Report(buffer.data(), n, mapper, observer, *calls);
    return n;
}

void MonitorInterruptPipe::Report(const unsigned char* data, std::size_t length, vexo_impl::IMonitorIdMapper& mapper,
                                  vexo_impl::IMonitorObserver& observer, Calls& calls) {
    const auto pipe_destroyed = [&calls] {
        std::lock_guard lock(calls.mutex);
        return calls.pipe_destroyed;
    };
    std::size_t at = 0;
    for (; length - at >= kRecordSize; at += kRecordSize) {
        // An observer closed the device: the records after its call have nobody to go to.
        if (at > 0 && pipe_destroyed()) return;
        const unsigned char* record = data + at;
        const unsigned index = record[0];
        const unsigned char flags = record[1];
        const std::uint32_t raw = Le32(record + 2);
        const unsigned timestamp = Le32(record + 6);
        if ((flags & kValid) == 0) continue;
        try {
            const auto [id, type] = mapper.GetMonitorIdAndDataTypeForIndex(index);
            if ((flags & kAvailable) != 0) {
                const bool warning = (flags & kWarning) != 0;
                const bool error = (flags & kError) != 0;
                float value;
                std::memcpy(&value, &raw, sizeof value);
                if (type == "float") {
                    VEXO_LOG_INFO("Monitor value changed id={:s} value={:f}{:s}{:s} ts={:d}", id, value,
                                  warning ? " WARN" : "", error ? " ERR" : "", timestamp);
                    observer.OnMonitorFloatValueUpdate(id, value, warning, error, timestamp);
                } else if (type == "int") {
                    const int as_int = ToInt(value);
                    VEXO_LOG_INFO("Monitor value changed id={:s} value={:d}{:s}{:s} ts={:d}", id, as_int,
                                  warning ? " WARN" : "", error ? " ERR" : "", timestamp);
                    observer.OnMonitorIntValueUpdate(id, as_int, warning, error, timestamp);
                } else {
                    throw std::runtime_error("unexpected datatype " + std::string(type));
                }
            } else {
                VEXO_LOG_INFO("Monitor unavailable id={:s} ts={:d}", id, timestamp);
                observer.OnMonitorUnavailable(id, timestamp);
            }
        } catch (const std::exception& e) {
            // One bad record does not lose the others of the transfer.
            VEXO_LOG_INFO("Monitor value update id={:d} flags={:02X}h value={:08X}h ts={:d}", index, flags, raw,
                          timestamp);
            VEXO_LOG_WARNING("{:s}", e.what());
        }
    }
    if (at < length) VEXO_LOG_WARNING("Received corrupted monitor frame.");
}

}  // namespace vexo_cyusb

/*
 * Splits one monitor transfer into fixed-size records and reports each valid one to the observer
 * as a float, an int or unavailable, using the id and type the mapper gives for its index. Errors
 * are contained per record, and `stop` is asked between records because an observer's call may
 * have ended the need for the rest.
 */
#include "vexo_cyusb/monitor_records.hpp"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "vexo_base/float_to_int.hpp"
#include "vexo_log/log.hpp"

namespace vexo_cyusb {

namespace {

// Flags combine: 0x0B is a valid, available value with a warning, while 0x08 alone reports the
// monitor as unavailable.
constexpr unsigned char kValid = 0x08;
constexpr unsigned char kAvailable = 0x01;
constexpr unsigned char kWarning = 0x02;
constexpr unsigned char kError = 0x04;

// Assembled byte by byte, so neither host byte order nor alignment matters: 00 00 80 3F gives
// 0x3F800000.
std::uint32_t Le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

void ReportMonitorRecords(const unsigned char* data, std::size_t length, vexo_impl::IMonitorIdMapper& mapper,
                          vexo_impl::IMonitorObserver& observer, const std::function<bool()>& stop) {
    std::size_t at = 0;
    // `at` never passes `length`, so the unsigned difference cannot wrap.
    for (; length - at >= kMonitorRecordSize; at += kMonitorRecordSize) {
        // The first record is always processed; stopping also skips the check for leftover bytes.
        if (at > 0 && stop && stop()) return;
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
                // Reinterprets the bits, so 0x3F800000 becomes 1.0. Int monitors also arrive as
                // floats and are converted below.
                std::memcpy(&value, &raw, sizeof value);
                if (type == "float") {
                    VEXO_LOG_INFO("Monitor value changed id={:s} value={:f}{:s}{:s} ts={:d}", id, value,
                                  warning ? " WARN" : "", error ? " ERR" : "", timestamp);
                    observer.OnMonitorFloatValueUpdate(id, value, warning, error, timestamp);
                } else if (type == "int") {
                    const int as_int = vexo::TruncateClampToInt(value);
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
            // Exceptions from the mapper and the observer end up here too.
            VEXO_LOG_WARNING("{:s}", e.what());
        }
    }
    // With records of N bytes, a length of 2N + 3 reports two records and then warns about the
    // rest.
    if (at < length) VEXO_LOG_WARNING("Received corrupted monitor frame.");
}

}  // namespace vexo_cyusb

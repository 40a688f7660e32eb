// The monitor records of one interrupt transfer, against a mapper that knows some indices as
// float monitors, some as int monitors, and refuses the others.
//
// Properties: every complete, valid record of a known index is reported exactly once, in
// order, as its flags and its index's data type say, with its value (int values truncated
// toward zero and clamped; a NaN is not reported); nothing else is reported.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.hpp"
#include "vexo_cyusb/monitor_records.hpp"
#include "vexo_log/log.hpp"

namespace {

const std::string kIds[] = {"float-0", "int-1", "float-2", "int-3", "odd"};

// Indices below 4 are known; index % 2 picks the data type. Index 4 has a type nobody uses:
// it can be unavailable, but not carry a value.
class Mapper final : public vexo_impl::IMonitorIdMapper {
public:
    std::pair<std::string_view, std::string_view> GetMonitorIdAndDataTypeForIndex(unsigned index) override {
        if (index == 4) return {kIds[4], "double"};
        if (index > 4) throw std::out_of_range("Monitor index is invalid");
        return {kIds[index], index % 2 ? "int" : "float"};
    }
};

struct Report {
    char kind;  // 'f', 'i' or 'u'
    std::string id;
    std::uint32_t bits;  // the float's bits, or the int
    bool warning, error;
    unsigned timestamp;
    bool operator==(const Report&) const = default;
};

class Observer final : public vexo_impl::IMonitorObserver {
public:
    void OnMonitorUnavailable(std::string_view id, unsigned timestamp) override {
        reports.push_back({'u', std::string(id), 0, false, false, timestamp});
    }
    void OnMonitorFloatValueUpdate(std::string_view id, float value, bool warning, bool error,
                                   unsigned timestamp) override {
        std::uint32_t bits;
        std::memcpy(&bits, &value, 4);
        reports.push_back({'f', std::string(id), bits, warning, error, timestamp});
    }
    void OnMonitorIntValueUpdate(std::string_view id, int value, bool warning, bool error,
                                 unsigned timestamp) override {
        reports.push_back({'i', std::string(id), std::uint32_t(value), warning, error, timestamp});
    }
    std::vector<Report> reports;
};

std::uint32_t Le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// The records as the device means them, without the reader's code.
std::vector<Report> Expected(const std::uint8_t* data, std::size_t size) {
    std::vector<Report> out;
    for (std::size_t at = 0; at + 10 <= size; at += 10) {
        const std::uint8_t* r = data + at;
        const unsigned index = r[0], flags = r[1];
        if (!(flags & 0x08) || index > 4) continue;
        const std::uint32_t bits = Le32(r + 2);
        const unsigned timestamp = Le32(r + 6);
        if (!(flags & 0x01)) {
            out.push_back({'u', kIds[index], 0, false, false, timestamp});
            continue;
        }
        const bool warning = flags & 0x02, error = flags & 0x04;
        if (index == 4) continue;
        if (index % 2 == 0) {
            out.push_back({'f', kIds[index], bits, warning, error, timestamp});
            continue;
        }
        float value;
        std::memcpy(&value, &bits, 4);
        if (std::isnan(value)) continue;
        const double v = std::trunc(double(value));
        const int as_int = v >= 2147483647.0    ? std::numeric_limits<int>::max()
                           : v <= -2147483648.0 ? std::numeric_limits<int>::min()
                                                : int(v);
        out.push_back({'i', kIds[index], std::uint32_t(as_int), warning, error, timestamp});
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vexo::log::SetStderrVerbosity(vexo::log::kVerbosityOff);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The transfer alone in a buffer of its own size, so that a read past its end is caught.
    const std::vector<unsigned char> transfer(data, data + size);
    Mapper mapper;
    Observer observer;
    vexo_cyusb::ReportMonitorRecords(transfer.data(), transfer.size(), mapper, observer);
    if (observer.reports != Expected(data, size)) VEXO_FUZZ_FAIL("reports differ from the records");
    return 0;
}

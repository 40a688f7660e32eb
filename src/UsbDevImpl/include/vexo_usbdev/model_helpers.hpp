// Small pieces that the board models of both families share: monitor fetch functions over the
// firmware's ADC items and the one retry of a regulator step.
#pragma once

#include <any>
#include <functional>
#include <string>

#include "vexo_usbdev/generic_items.hpp"

namespace vexo_usbdev {

class MonitorHelpers {
public:
    static constexpr unsigned kTimeoutMs = 10000;

    // A fetch function returning GetAdc(item) as a float.
    static std::function<std::any()> GetAdcValue(IGenericAdcItems& adcs, std::string item);
    // A fetch function returning GetAdc(item) toward zero as an int, clamped to int's range as
    // the monitor records are; a NaN reading is refused with std::runtime_error.
    static std::function<std::any()> GetAdcValueInt(IGenericAdcItems& adcs, std::string item);
};

// Calls `step`; on a std::exception waits 100 ms and calls it once more, whose failure
// propagates. Power regulators sometimes refuse their first enable right after a reset.
void InvokeAndTryOnceMoreOnFail(const std::function<void()>& step);

}  // namespace vexo_usbdev

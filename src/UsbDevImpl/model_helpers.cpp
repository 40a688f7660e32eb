/*
 * Wraps ADC reads as deferred callables that return std::any, and runs a step with one retry.
 */
#include "vexo_usbdev/model_helpers.hpp"

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "vexo_base/float_to_int.hpp"

namespace vexo_usbdev {

// The ADC source is captured by reference, so it must outlive the returned callable; the item name
// is stored inside it.
std::function<std::any()> MonitorHelpers::GetAdcValue(IGenericAdcItems& adcs, std::string item) {
    return [&adcs, item = std::move(item)] { return std::any(adcs.GetAdc(item, kTimeoutMs)); };
}

std::function<std::any()> MonitorHelpers::GetAdcValueInt(IGenericAdcItems& adcs, std::string item) {
    return [&adcs, item = std::move(item)] {
        return std::any(vexo::TruncateClampToInt(adcs.GetAdc(item, kTimeoutMs)));
    };
}

// A std::exception from the first attempt is swallowed and the step runs again after 100 ms, so it
// must tolerate repetition; a second failure reaches the caller.
void InvokeAndTryOnceMoreOnFail(const std::function<void()>& step) {
    try {
        step();
        return;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    step();
}

}  // namespace vexo_usbdev

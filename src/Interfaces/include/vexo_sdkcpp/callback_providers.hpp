// How device models find the caller's data and monitor callbacks. The context's callback
// tables implement these. A returned function is a copy: later registrations do not change
// it. Calling it wraps the data in a short-lived C handle and calls the user's function on
// the calling thread, with no lock held.
#pragma once

#include <functional>
#include <string_view>

namespace vexo_sdkcpp {

class IAcquisitionData;
class IMonitorData;

class IAcquisitionCallbackProvider {
public:
    // Throws std::out_of_range when no function is registered for the channel.
    virtual std::function<void(IAcquisitionData&)> GetAcqCallbackForChannel(
        std::string_view channel) = 0;

protected:
    ~IAcquisitionCallbackProvider() = default;
};

class IMonitorCallbackProvider {
public:
    // Each throws std::out_of_range when no function is registered for the monitor id.
    virtual std::function<void(IMonitorData&)> GetMonitorCallbackForValueChangedEvent(
        std::string_view id) = 0;
    virtual std::function<void(IMonitorData&)> GetMonitorCallbackForAvailabilityChangedEvent(
        std::string_view id) = 0;

protected:
    ~IMonitorCallbackProvider() = default;
};

}  // namespace vexo_sdkcpp

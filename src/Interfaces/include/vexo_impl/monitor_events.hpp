// How the monitor records of a detector reach the device model's monitor service: the service
// names each record's index, and observes the values and unavailability that the records carry.
#pragma once

#include <string_view>
#include <utility>

namespace vexo_impl {

class IMonitorIdMapper {
public:
    // (monitor identifier, data type "int" or "float"); throws for an index it does not know.
    virtual std::pair<std::string_view, std::string_view> GetMonitorIdAndDataTypeForIndex(unsigned index) = 0;

protected:
    ~IMonitorIdMapper() = default;
};

class IMonitorObserver {
public:
    virtual void OnMonitorUnavailable(std::string_view id, unsigned timestamp) = 0;
    virtual void OnMonitorFloatValueUpdate(std::string_view id, float value, bool warning, bool error,
                                           unsigned timestamp) = 0;
    virtual void OnMonitorIntValueUpdate(std::string_view id, int value, bool warning, bool error,
                                         unsigned timestamp) = 0;

protected:
    ~IMonitorObserver() = default;
};

}  // namespace vexo_impl

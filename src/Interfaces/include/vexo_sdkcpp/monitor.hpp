// Monitored values of the opened device and the monitor events the device reports.
// Values travel as std::any holding exactly a float or an int, matching the data type text
// "float" or "int"; there is no conversion between the two.
#pragma once

#include <any>
#include <string_view>

#include "vexo_sdkcpp/exceptions.hpp"
#include "vexo_sdkcpp/service_base.hpp"

namespace vexo_sdkcpp {

class IMonitorManager : public virtual IServiceBase {
public:
    virtual int GetMonitorCount() const = 0;
    virtual std::string_view GetMonitorId(int index) const = 0;
    virtual std::string_view GetMonitorDataType(std::string_view id) const = 0;

protected:
    ~IMonitorManager() = default;
};

class IMonitorValueGetter : public virtual IServiceBase {
public:
    virtual std::any FetchMonitoredValue(std::string_view id) = 0;

protected:
    ~IMonitorValueGetter() = default;
};

class IValueChangedEventArgs {
public:
    virtual std::any GetValue() const = 0;
    virtual bool IsWarningConditionMet() const = 0;
    virtual bool IsErrorConditionMet() const = 0;

protected:
    ~IValueChangedEventArgs() = default;
};

class IAvailabilityChangedEventArgs {
public:
    virtual bool IsAvailable() const = 0;

protected:
    ~IAvailabilityChangedEventArgs() = default;
};

// One monitor event, valid during one call of the user's monitor callback.
class IMonitorData {
public:
    virtual std::string_view GetMonitorId() const = 0;
    virtual std::string_view GetMonitorDataType() const = 0;
    virtual IValueChangedEventArgs& GetValueChangedEventArgs() { ThrowUnsupportedInterface(); }
    virtual IAvailabilityChangedEventArgs& GetAvailabilityChangedEventArgs() {
        ThrowUnsupportedInterface();
    }

    [[noreturn]] static void ThrowUnsupportedInterface() {
        throw exception::UnsupportedInterface(kCannotQueryInterface);
    }

protected:
    ~IMonitorData() = default;
};

}  // namespace vexo_sdkcpp

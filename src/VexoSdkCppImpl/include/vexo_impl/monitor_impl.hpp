// A device model's monitors: the list of named values (voltages, currents, temperatures,
// power-good signals) with their data type, how each is read and, on the second family, the
// index under which the device reports it on the interrupt endpoint. It answers the monitor
// interfaces of the C interface, maps record indices for the monitor pipe and turns the pipe's
// reports into events for the host's callbacks.
//
// The model fills the list while it initialises, before its monitor thread starts; afterwards
// the list only is read, so no lock is taken.
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexo_impl/monitor_events.hpp"
#include "vexo_sdkcpp/callback_providers.hpp"
#include "vexo_sdkcpp/monitor.hpp"

namespace vexo_impl {

class MonitorImpl final : public vexo_sdkcpp::IMonitorManager,
                          public vexo_sdkcpp::IMonitorValueGetter,
                          public IMonitorObserver,
                          public IMonitorIdMapper {
public:
    // No lookup index: the pipe's 8-bit record index never reaches it.
    static constexpr unsigned kNoLookupIndex = 0xFFFFFFFF;

    struct Entry {
        std::string id;
        // "float" or "int", static text.
        std::string_view data_type;
        std::function<std::any()> fetch;
        unsigned lookup_index = kNoLookupIndex;
    };

    // Completes the entry that Add made. It keeps the entry's position, not its address, so it
    // stays usable after later Adds.
    class Builder {
    public:
        Builder& SetFetchMonitoredValueFunction(std::function<std::any()> fetch);
        Builder& SetLookupIndex(unsigned index);

    private:
        friend class MonitorImpl;
        Builder(MonitorImpl& owner, std::size_t position) : owner_(owner), position_(position) {}
        MonitorImpl& owner_;
        std::size_t position_;
    };

    explicit MonitorImpl(vexo_sdkcpp::IMonitorCallbackProvider& provider) : provider_(provider) {}

    // Appends a monitor with no lookup index and a fetch function that returns an empty value.
    // An id already listed is refused with std::logic_error: a second entry could never be
    // found by id. A data type other than "float" or "int" is refused with
    // std::invalid_argument.
    Builder Add(std::string id, std::string_view data_type);
    // The entry of that id; std::out_of_range "Monitor \"{}\" is invalid" when none.
    const Entry& Get(std::string_view id) const;

    std::string Identity() const override { return "vexo_mon"; }

    int GetMonitorCount() const override;
    // std::out_of_range "Monitor index is out of range" outside 0..count-1.
    std::string_view GetMonitorId(int index) const override;
    std::string_view GetMonitorDataType(std::string_view id) const override;
    // Runs the monitor's fetch function on the calling thread.
    std::any FetchMonitoredValue(std::string_view id) override;

    // Reports of the monitor pipe: each looks the host's callback up anew and calls it with an
    // event that lives on this thread's stack for the call. An unknown id throws to the
    // reporter; a monitor without a callback is dropped quietly.
    void OnMonitorFloatValueUpdate(std::string_view id, float value, bool warning, bool error,
                                   unsigned timestamp) override;
    void OnMonitorIntValueUpdate(std::string_view id, int value, bool warning, bool error,
                                 unsigned timestamp) override;
    void OnMonitorUnavailable(std::string_view id, unsigned timestamp) override;

    // (id, data type) of the first entry with that lookup index; std::out_of_range
    // "Monitor index {} is invalid" when none.
    std::pair<std::string_view, std::string_view> GetMonitorIdAndDataTypeForIndex(unsigned index) override;

    // The two events handed to the host's callbacks (defined with the reports).
    class value_changed_event_data;
    class availability_changed_event_data;

private:
    void ReportValue(std::string_view id, std::any value, bool warning, bool error);

    std::vector<Entry> monitors_;
    vexo_sdkcpp::IMonitorCallbackProvider& provider_;
};

}  // namespace vexo_impl

/*
 * Keeps a list of monitors and turns the device's reports about them into callback calls. Add
 * appends an entry and returns a Builder that completes it with a fetch function and a lookup
 * index, so the list is filled before it is queried. Queries and reports by id go through Get,
 * which throws for an unknown id. A report builds an event object on the stack, asks provider_ for
 * the callback of that id and calls it before returning. No lock is taken here.
 */
#include "vexo_impl/monitor_impl.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace vexo_impl {
namespace {

constexpr std::string_view kFloat = "float";
constexpr std::string_view kInt = "int";

[[noreturn]] void ThrowInvalid(std::string_view id) {
    throw std::out_of_range(fmt::format("Monitor \"{}\" is invalid", id));
}

}  // namespace

// One object serves as both the event and its arguments: GetValueChangedEventArgs returns the
// object itself, so both end together. It is a local of ReportValue, and a reference kept after
// the callback returns would dangle.
class MonitorImpl::value_changed_event_data final : public vexo_sdkcpp::IMonitorData,
                                                    public vexo_sdkcpp::IValueChangedEventArgs {
public:
    value_changed_event_data(const Entry& entry, std::any value, bool warning, bool error)
        : entry_(entry), value_(std::move(value)), warning_(warning), error_(error) {}

    std::string_view GetMonitorId() const override { return entry_.id; }
    std::string_view GetMonitorDataType() const override { return entry_.data_type; }
    vexo_sdkcpp::IValueChangedEventArgs& GetValueChangedEventArgs() override { return *this; }
    std::any GetValue() const override { return value_; }
    bool IsWarningConditionMet() const override { return warning_; }
    bool IsErrorConditionMet() const override { return error_; }

private:
    // Refers to the element in monitors_ instead of copying it, so the entry must stay in place
    // while the event exists.
    const Entry& entry_;
    std::any value_;
    bool warning_;
    bool error_;
};

// Built like the value event, as event and arguments in one, and just as short-lived: it is a
// local of OnMonitorUnavailable.
class MonitorImpl::availability_changed_event_data final : public vexo_sdkcpp::IMonitorData,
                                                           public vexo_sdkcpp::IAvailabilityChangedEventArgs {
public:
    availability_changed_event_data(const Entry& entry, bool available) : entry_(entry), available_(available) {}

    std::string_view GetMonitorId() const override { return entry_.id; }
    std::string_view GetMonitorDataType() const override { return entry_.data_type; }
    vexo_sdkcpp::IAvailabilityChangedEventArgs& GetAvailabilityChangedEventArgs() override { return *this; }
    bool IsAvailable() const override { return available_; }

private:
    const Entry& entry_;
    bool available_;
};

// The entry is addressed by its position, not by reference, so a Builder stays usable when later
// Add calls grow the list.
MonitorImpl::Builder& MonitorImpl::Builder::SetFetchMonitoredValueFunction(std::function<std::any()> fetch) {
    owner_.monitors_.at(position_).fetch = std::move(fetch);
    return *this;
}

// Uniqueness is not checked; when two entries share an index, the lookup returns the one added
// first.
MonitorImpl::Builder& MonitorImpl::Builder::SetLookupIndex(unsigned index) {
    owner_.monitors_.at(position_).lookup_index = index;
    return *this;
}

MonitorImpl::Builder MonitorImpl::Add(std::string id, std::string_view data_type) {
    // The type is kept as static text, so the view handed to callers ends in a NUL and lives as
    // long as the list.
    std::string_view type;
    if (data_type == kFloat)
        type = kFloat;
    else if (data_type == kInt)
        type = kInt;
    else
        throw std::invalid_argument(fmt::format("Monitor \"{}\" has the data type \"{}\"; \"float\" or \"int\" expected",
                                                id, data_type));
    // Checked before the append, so a refused id leaves the list unchanged. Get stops at the first
    // match and relies on ids being unique.
    if (std::any_of(monitors_.begin(), monitors_.end(), [&](const Entry& e) { return e.id == id; }))
        throw std::logic_error(fmt::format("Monitor \"{}\" is already listed", id));
    // The default fetch function returns an empty std::any, so fetching a monitor that was given
    // none yields "no value" instead of an exception.
    monitors_.push_back(Entry{std::move(id), type, [] { return std::any(); }, kNoLookupIndex});
    return Builder(*this, monitors_.size() - 1);
}

const MonitorImpl::Entry& MonitorImpl::Get(std::string_view id) const {
    for (const Entry& entry : monitors_)
        if (entry.id == id) return entry;
    ThrowInvalid(id);
}

int MonitorImpl::GetMonitorCount() const { return static_cast<int>(monitors_.size()); }

std::string_view MonitorImpl::GetMonitorId(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= monitors_.size())
        throw std::out_of_range("Monitor index is out of range");
    return monitors_[static_cast<std::size_t>(index)].id;
}

std::string_view MonitorImpl::GetMonitorDataType(std::string_view id) const { return Get(id).data_type; }

std::any MonitorImpl::FetchMonitoredValue(std::string_view id) { return Get(id).fetch(); }

// The std::any holds exactly a float: a receiver casting it to double gets std::bad_any_cast.
void MonitorImpl::OnMonitorFloatValueUpdate(std::string_view id, float value, bool warning, bool error,
                                            unsigned /*timestamp*/) {
    ReportValue(id, std::any(value), warning, error);
}

void MonitorImpl::OnMonitorIntValueUpdate(std::string_view id, int value, bool warning, bool error,
                                          unsigned /*timestamp*/) {
    ReportValue(id, std::any(value), warning, error);
}

// Get stands outside the try block, so an unknown monitor id reaches the caller as
// std::out_of_range, while a missing callback does not. Other exceptions from the callback pass
// through to the reporter.
void MonitorImpl::ReportValue(std::string_view id, std::any value, bool warning, bool error) {
    const Entry& entry = Get(id);
    value_changed_event_data event(entry, std::move(value), warning, error);
    // No function registered for the id (std::out_of_range, or an empty one): the report is
    // dropped. Callbacks are looked up per report, so registrations apply from the next one.
    try {
        auto callback = provider_.GetMonitorCallbackForValueChangedEvent(entry.id);
        if (callback) callback(event);
    } catch (const std::out_of_range&) {
    }
}

void MonitorImpl::OnMonitorUnavailable(std::string_view id, unsigned /*timestamp*/) {
    const Entry& entry = Get(id);
    // The device reports no return to availability: a monitor that reports values again
    // produces value-changed events.
    availability_changed_event_data event(entry, false);
    try {
        auto callback = provider_.GetMonitorCallbackForAvailabilityChangedEvent(entry.id);
        if (callback) callback(event);
    } catch (const std::out_of_range&) {
    }
}

// Both views point into data reached through the entry; the id view is valid only while that
// entry's text exists.
std::pair<std::string_view, std::string_view> MonitorImpl::GetMonitorIdAndDataTypeForIndex(unsigned index) {
    // An entry without an index is found by none, not even by the marker itself.
    if (index != kNoLookupIndex)
        for (const Entry& entry : monitors_)
            if (entry.lookup_index == index) return {entry.id, entry.data_type};
    throw std::out_of_range(fmt::format("Monitor index {} is invalid", index));
}

}  // namespace vexo_impl

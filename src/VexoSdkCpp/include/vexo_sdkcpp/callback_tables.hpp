// The context's two callback tables: data callbacks by acquisition channel, and monitor
// callbacks (value changed, availability changed) by monitor id. Device models find the
// caller's functions through the provider interfaces these implement.
//
// Every operation runs under the owning context's mutex, which guards nothing else. Ids match
// exactly (same length, same bytes; case matters, no trimming; "" is a valid id). A function
// handed out by a lookup is a copy: a later Install or Remove does not change it, and it is
// called outside the mutex, so a user function may register callbacks itself.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vexo_sdkcpp/callback_providers.hpp"

struct VexoContext;
struct VexoAcquisition;
struct VexoMonitor;

namespace vexo {

// Whether the calling thread is inside a user's data or monitor callback of `context` now. A call
// that would wait for the thread it runs on (closing the device, ending an acquisition) asks
// this and is refused instead.
bool InCallbackOf(const VexoContext& context);

class C_AcqDataCallbacks final : public vexo_sdkcpp::IAcquisitionCallbackProvider {
public:
    using Function = void (*)(VexoAcquisition*, void*);

    explicit C_AcqDataCallbacks(VexoContext& context) : context_(context) {}
    C_AcqDataCallbacks(const C_AcqDataCallbacks&) = delete;
    C_AcqDataCallbacks& operator=(const C_AcqDataCallbacks&) = delete;
    ~C_AcqDataCallbacks() = default;

    // Replaces the function and user data of an existing channel, else appends one.
    void Install(std::string_view channel, Function function, void* user_data);
    // Throws std::out_of_range "Acquisition data callback not found for channel \"...\"".
    void Remove(std::string_view channel);

    std::function<void(vexo_sdkcpp::IAcquisitionData&)> GetAcqCallbackForChannel(
        std::string_view channel) override;

private:
    std::vector<std::tuple<std::string, Function, void*>> entries_;
    VexoContext& context_;
};

class C_MonitorEventCallbacks final : public vexo_sdkcpp::IMonitorCallbackProvider {
public:
    using Function = void (*)(VexoMonitor*, void*);

    explicit C_MonitorEventCallbacks(VexoContext& context) : context_(context) {}
    C_MonitorEventCallbacks(const C_MonitorEventCallbacks&) = delete;
    C_MonitorEventCallbacks& operator=(const C_MonitorEventCallbacks&) = delete;
    ~C_MonitorEventCallbacks() = default;

    void InstallValueChanged(std::string_view id, Function function, void* user_data);
    // Throws std::out_of_range "On value changed callback not found for monitor \"...\"".
    void RemoveValueChanged(std::string_view id);
    void InstallAvailabilityChanged(std::string_view id, Function function, void* user_data);
    // Throws std::out_of_range "On availability changed callback not found for monitor \"...\"".
    void RemoveAvailabilityChanged(std::string_view id);

    std::function<void(vexo_sdkcpp::IMonitorData&)> GetMonitorCallbackForValueChangedEvent(
        std::string_view id) override;
    std::function<void(vexo_sdkcpp::IMonitorData&)> GetMonitorCallbackForAvailabilityChangedEvent(
        std::string_view id) override;

    using Entries = std::vector<std::tuple<std::string, Function, void*>>;

private:
    Entries availability_changed_;
    Entries value_changed_;
    VexoContext& context_;
};

}  // namespace vexo

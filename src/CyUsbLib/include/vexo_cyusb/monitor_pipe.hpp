// The second family's monitor records on the interrupt IN endpoint 0x82.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "vexo_cyusb/endpoint_registry.hpp"
#include "vexo_impl/monitor_events.hpp"
#include "vexo_usbdev/data_streams.hpp"

namespace vexo_cyusb {

class MonitorInterruptPipe final : public vexo_usbdev::IMonitorPipe {
public:
    static constexpr unsigned char kEndpoint = 0x82;
    static constexpr unsigned kTimeoutMs = 10000;

    explicit MonitorInterruptPipe(CyDeviceInterruptEpGetter& getter, unsigned timeout_ms = kTimeoutMs)
        : getter_(getter), timeout_ms_(timeout_ms) {}
    // Waits for a read running on another thread, and for its observer calls.
    ~MonitorInterruptPipe();
    MonitorInterruptPipe(const MonitorInterruptPipe&) = delete;
    MonitorInterruptPipe& operator=(const MonitorInterruptPipe&) = delete;

    void RegisterIdMapper(vexo_impl::IMonitorIdMapper& mapper) override { mapper_ = &mapper; }
    // The endpoint's mutex is held for the read only: the observer runs without it, so an
    // observer may use the device (or close it) without deadlocking.
    std::size_t MonitorReceiveFrame(vexo_impl::IMonitorObserver& observer) override;

private:
    CyDeviceInterruptEpGetter& getter_;
    unsigned timeout_ms_;
    vexo_impl::IMonitorIdMapper* mapper_ = nullptr;
    // Guards calls_ and caller_: the reads still running (observers included), which the
    // destructor waits for. Never held while reading or reporting.
    std::mutex calls_mutex_;
    std::condition_variable calls_done_;
    int calls_ = 0;
    std::thread::id caller_;
};

}  // namespace vexo_cyusb

#include "vexo_cyusb/monitor_pipe.hpp"

#include <vector>

#include "cywrapper/errors.hpp"
#include "vexo_cyusb/monitor_records.hpp"
#include "vexo_log/log.hpp"
#include "vexo_sdkcpp/exceptions.hpp"

namespace vexo_cyusb {

MonitorInterruptPipe::~MonitorInterruptPipe() {
    try {
        std::lock_guard lock(getter_.GetIntrMutex(kEndpoint));
    } catch (const std::exception& e) {
        VEXO_LOG_WARNING("Unable to lock endpoint for monitors: {:s}", e.what());
    }
    // A read on another thread may still be reporting its records; one on this thread (an
    // observer that closes the device) is not waited for.
    Calls& calls = *calls_;
    std::unique_lock lock(calls.mutex);
    calls.pipe_destroyed = true;
    calls.done.wait(lock, [&calls] {
        return calls.running == 0 || (calls.running == 1 && calls.caller == std::this_thread::get_id());
    });
}

std::size_t MonitorInterruptPipe::MonitorReceiveFrame(vexo_impl::IMonitorObserver& observer) {
    if (mapper_ == nullptr) throw vexo_sdkcpp::exception::NullPointer("Id mapper cannot be null");
    vexo_impl::IMonitorIdMapper& mapper = *mapper_;
    // Held by this read: the pipe may be gone when the observer returns.
    const std::shared_ptr<Calls> calls = calls_;
    {
        std::lock_guard lock(calls->mutex);
        ++calls->running;
        calls->caller = std::this_thread::get_id();
    }
    struct Leave {
        Calls& calls;
        ~Leave() {
            std::lock_guard lock(calls.mutex);
            --calls.running;
            calls.done.notify_all();
        }
    } leave{*calls};

    std::vector<unsigned char> buffer;
    std::size_t n = 0;
    {
        std::lock_guard lock(getter_.GetIntrMutex(kEndpoint));
        auto& endpoint = getter_.GetCyIntrEp(kEndpoint);
        const int size = cywrapper::MaxPacketSize(endpoint);
        buffer.resize(static_cast<std::size_t>(size > 0 ? size : 0));
        try {
            n = static_cast<std::size_t>(cywrapper::InterruptRead(endpoint, buffer.data(), size, timeout_ms_));
        } catch (const cywrapper::cyusb::XferTimeout& e) {
            n = static_cast<std::size_t>(e.BytesTransferred());
            VEXO_LOG_WARNING("Monitor events timeout");
        }
    }
    // An observer may close the device: the records after its call have nobody to go to.
    ReportMonitorRecords(buffer.data(), n, mapper, observer, [&calls] {
        std::lock_guard lock(calls->mutex);
        return calls->pipe_destroyed;
    });
    return n;
}

}  // namespace vexo_cyusb

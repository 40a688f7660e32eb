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
    std::unique_lock lock(calls_mutex_);
    calls_done_.wait(lock, [this] { return calls_ == 0 || (calls_ == 1 && caller_ == std::this_thread::get_id()); });
}

std::size_t MonitorInterruptPipe::MonitorReceiveFrame(vexo_impl::IMonitorObserver& observer) {
    if (mapper_ == nullptr) throw vexo_sdkcpp::exception::NullPointer("Id mapper cannot be null");
    {
        std::lock_guard lock(calls_mutex_);
        ++calls_;
        caller_ = std::this_thread::get_id();
    }
    struct Leave {
        MonitorInterruptPipe* self;
        ~Leave() {
            std::lock_guard lock(self->calls_mutex_);
            --self->calls_;
            self->calls_done_.notify_all();
        }
    } leave{this};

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
    ReportMonitorRecords(buffer.data(), n, *mapper_, observer);
    return n;
}

}  // namespace vexo_cyusb

/*
 * Registers a uniquely named debug-level sink for the object's lifetime and copies each delivered
 * message under a mutex, so that readers get snapshots.
 */
#include "log_capture.hpp"

#include <atomic>

#include "vexo_log/log.hpp"

namespace kit {

struct LogCaptureAccess {
    static void OnLine(void* user_data, const vexo::log::Message& m) {
        auto* self = static_cast<LogCapture*>(user_data);
        std::lock_guard lock(self->mutex_);
        // Null text becomes an empty string, and copying lets the line outlive the message.
        self->lines_.push_back({m.verbosity, m.filename ? m.filename : "", m.message ? m.message : ""});
    }
};

LogCapture::LogCapture() {
    // Distinct ids keep one capture's destructor from removing the sink of another.
    static std::atomic<int> next{0};
    id_ = "kit-log-capture-" + std::to_string(next++);
    vexo::log::AddSink(id_, &LogCaptureAccess::OnLine, this, vexo::log::kVerbosityDebug);
}

LogCapture::~LogCapture() { vexo::log::RemoveSink(id_); }

std::vector<LoggedLine> LogCapture::Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> LogCapture::Messages(int verbosity) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
        if (l.verbosity == verbosity) out.push_back(l.message);
    return out;
}

}  // namespace kit

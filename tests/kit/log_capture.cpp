/*
 * Records log lines in memory while a LogCapture object lives, so that tests can check what was
 * logged. The constructor registers OnLine as a sink with the object itself as user data, and the
 * destructor removes it. OnLine appends under the mutex, and the queries work on a copy taken by
 * Lines(), so lines may arrive from other threads while a test is reading.
 */
#include "test_kit/log_capture.hpp"

#include <algorithm>
#include <atomic>

#include <gtest/gtest.h>

namespace vexo_test {

LogCapture::LogCapture(int max_verbosity) {
    // Ids are unique so that captures may nest or overlap.
    static std::atomic<int> next{0};
    id_ = "test-log-capture-" + std::to_string(next++);
    // A capture that sees nothing would let every "nothing was logged" check pass.
    if (!vexo::log::AddSink(id_, &LogCapture::OnLine, this, max_verbosity))
        ADD_FAILURE() << "log capture " << id_ << " not registered";
}

// The sink holds a raw pointer to this object, so it must be unregistered before the members go
// away.
LogCapture::~LogCapture() { vexo::log::RemoveSink(id_); }

void LogCapture::OnLine(void* self, const vexo::log::Message& m) {
    auto* capture = static_cast<LogCapture*>(self);
    std::lock_guard lock(capture->mutex_);
    // Null file names and messages are stored as empty strings, since building a std::string from
    // a null pointer is undefined.
    capture->lines_.push_back({m.verbosity, m.filename ? m.filename : "", m.message ? m.message : ""});
}

std::vector<LogLine> LogCapture::Lines() const {
    // The copy is made before the lock is released, so the caller gets a consistent snapshot that
    // later lines do not change.
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> LogCapture::Messages() const {
    std::vector<std::string> out;
    // The temporary returned by Lines() lives until the loop ends, and the mutex is not held while
    // the messages are copied out.
    for (const LogLine& l : Lines()) out.push_back(l.message);
    return out;
}

std::vector<std::string> LogCapture::Messages(int verbosity) const {
    std::vector<std::string> out;
    for (const LogLine& l : Lines())
        if (l.verbosity == verbosity) out.push_back(l.message);
    return out;
}

bool LogCapture::Has(std::string_view message) const {
    const auto lines = Lines();
    return std::any_of(lines.begin(), lines.end(), [&](const LogLine& l) { return l.message == message; });
}

bool LogCapture::Has(int verbosity, std::string_view message) const {
    const auto lines = Lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const LogLine& l) { return l.verbosity == verbosity && l.message == message; });
}

bool LogCapture::Mentions(std::string_view part) const {
    const auto lines = Lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const LogLine& l) { return l.message.find(part) != std::string::npos; });
}

// Counts exact matches only; more severe lines are not included.
std::size_t LogCapture::CountAt(int verbosity) const {
    const auto lines = Lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const LogLine& l) { return l.verbosity == verbosity; }));
}

// Drops what was recorded so far but leaves the sink registered, so later lines are still
// captured.
void LogCapture::Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

}  // namespace vexo_test

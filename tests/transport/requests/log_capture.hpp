// Collects the lines logged while it lives, for assertions on texts and levels.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "vexo_log/log.hpp"

namespace requests_test {

// Registers itself as a log sink on construction and removes itself on destruction. The sink holds
// the object's address, so the object must stay in place while it is registered.
class LogCapture {
public:
    struct Line {
        int verbosity;
        std::string text;
    };

    // Lines of `max_verbosity` or lower.
    explicit LogCapture(int max_verbosity = vexo::log::kVerbosityDebug) {
        vexo::log::AddSink(kId, &LogCapture::Sink, this, max_verbosity);
    }
    ~LogCapture() { vexo::log::RemoveSink(kId); }
    // A copy would not be registered, yet its destructor would remove the original's sink.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Returns a copy made under the lock, so callers can walk it while further lines arrive.
    std::vector<Line> Lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool Has(int verbosity, const std::string& text) const {
        for (const Line& l : Lines())
            if (l.verbosity == verbosity && l.text == text) return true;
        return false;
    }
    std::size_t CountAt(int verbosity) const {
        std::size_t n = 0;
        for (const Line& l : Lines()) n += l.verbosity == verbosity;
        return n;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    // Removal goes by this id alone, so two captures alive together could not be told apart.
    static constexpr const char* kId = "requests-test-capture";
    static void Sink(void* self, const vexo::log::Message& m) {
        auto* capture = static_cast<LogCapture*>(self);
        std::lock_guard lock(capture->mutex_);
        capture->lines_.push_back({m.verbosity, m.message});
    }
    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace requests_test

// Collects the lines of the logging facade while alive, through a sink of its own.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vexo_log/log.hpp"

namespace vexo_test {

struct LogLine {
    int verbosity;
    std::string file;
    std::string message;
};

class LogCapture {
public:
    // Captures the lines at `max_verbosity` or more severe. The sink's cut-off also decides
    // which lines the library formats at all, so a test that checks the cut-off picks it.
    explicit LogCapture(int max_verbosity = vexo::log::kVerbosityDebug);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> Lines() const;
    // The messages of every line, or of the lines at `verbosity`.
    std::vector<std::string> Messages() const;
    std::vector<std::string> Messages(int verbosity) const;
    // Whether a line's message is exactly `message` (at any verbosity, or at `verbosity`).
    bool Has(std::string_view message) const;
    bool Has(int verbosity, std::string_view message) const;
    // Whether a line's message contains `part`.
    bool Mentions(std::string_view part) const;
    std::size_t CountAt(int verbosity) const;
    void Clear();

private:
    static void OnLine(void* self, const vexo::log::Message& m);

    std::string id_;
    // Guards lines_: any thread may log.
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

}  // namespace vexo_test

// Collects the lines of the logging facade while alive (a sink of its own).
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace kit {

struct LoggedLine {
    int verbosity;
    std::string file;
    std::string message;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LoggedLine> Lines() const;
    // Messages of the lines at `verbosity`.
    std::vector<std::string> Messages(int verbosity) const;

private:
    std::string id_;
    // Guards lines_: any thread may log.
    mutable std::mutex mutex_;
    std::vector<LoggedLine> lines_;
    friend struct LogCaptureAccess;
};

}  // namespace kit

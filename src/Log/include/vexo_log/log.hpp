// The one logging facade of the library. Every line of every subsystem goes through here.
//
// Verbosities follow the public `Severity` values: 9 debug, 0 info, -1 warning, -2 error,
// -3 fatal. A line is admitted when its verbosity is at or below the cut-off of standard
// error or of at least one sink. Sinks are registered and removed by id; the SDK logger of
// each context registers one. Sinks are called one line at a time under the facade's lock,
// on the thread that logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vexo::log {

inline constexpr int kVerbosityFatal = -3;
inline constexpr int kVerbosityError = -2;
inline constexpr int kVerbosityWarning = -1;
inline constexpr int kVerbosityInfo = 0;
inline constexpr int kVerbosityDebug = 9;
// A cut-off of this value turns an output off entirely.
inline constexpr int kVerbosityOff = -9;

// The parts of one line, as a sink receives them. All pointers stay valid for the duration
// of the sink call only.
struct Message {
    int verbosity;
    const char* filename;     // source file, as given by the log call
    unsigned line;
    const char* preamble;     // date, time, uptime, thread, file:line, level name, "| "
    const char* indentation;  // two spaces per open scope of the logging thread
    const char* prefix;       // "" (reserved: fatal checks put their failed condition here)
    const char* message;      // the formatted text, without a trailing newline
};

using SinkFn = void (*)(void* user_data, const Message& message);
using VerbosityToNameFn = const char* (*)(int verbosity);

// Registers a sink that receives every line of `max_verbosity` or lower. Returns false and
// changes nothing when a sink with the same id exists.
bool AddSink(std::string_view id, SinkFn fn, void* user_data, int max_verbosity);
// Removes the sink with this id. Returns false when there is none. After it returns the sink
// is never called again (removal waits for a line being delivered to it).
bool RemoveSink(std::string_view id);
bool HasSink(std::string_view id);

// Standard-error output of the facade itself (default: info and more severe).
void SetStderrVerbosity(int max_verbosity);
int StderrVerbosity();

// The highest verbosity that any output admits; a line above it is not even formatted.
int CurrentVerbosityCutoff();
inline bool Admits(int verbosity) { return verbosity <= CurrentVerbosityCutoff(); }

// Process-wide hook naming levels in preambles; null restores the built-in names.
void SetVerbosityToNameCallback(VerbosityToNameFn fn);

// Names the calling thread in preambles (and for the OS, truncated to 15 characters).
void SetThreadName(std::string_view name);
std::string GetThreadName();

// The preamble a line of this verbosity and source location would carry if written now on
// the calling thread (for sinks that compose lines of their own).
std::string FormatPreamble(int verbosity, const char* file, unsigned line);

// Writes one line. `message` must not end in a newline. A line written from inside a sink is
// dropped: sinks are called under the facade's lock.
void Write(int verbosity, const char* file, unsigned line, std::string_view message);

// Fatal internal-consistency failure: logs at fatal verbosity and aborts.
[[noreturn]] void Fail(const char* file, unsigned line, std::string_view message);

template <typename... Args>
void Format(int verbosity, const char* file, unsigned line, fmt::format_string<Args...> f,
            Args&&... args) {
    Write(verbosity, file, line, fmt::format(f, std::forward<Args>(args)...));
}

// Indents the calling thread's lines while alive, after logging its title line.
class Scope {
public:
    Scope(int verbosity, const char* file, unsigned line, std::string_view title);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    bool active_;
};

}  // namespace vexo::log

#define VEXO_LOG(verbosity, ...)                                                             \
    do {                                                                                     \
        if (::vexo::log::Admits(verbosity))                                                  \
            ::vexo::log::Format((verbosity), __FILE__, __LINE__, __VA_ARGS__);               \
    } while (false)

#define VEXO_LOG_DEBUG(...) VEXO_LOG(::vexo::log::kVerbosityDebug, __VA_ARGS__)
#define VEXO_LOG_INFO(...) VEXO_LOG(::vexo::log::kVerbosityInfo, __VA_ARGS__)
#define VEXO_LOG_WARNING(...) VEXO_LOG(::vexo::log::kVerbosityWarning, __VA_ARGS__)
#define VEXO_LOG_ERROR(...) VEXO_LOG(::vexo::log::kVerbosityError, __VA_ARGS__)

// Internal consistency check: a failure is a bug, logged at fatal level before aborting.
#define VEXO_CHECK(condition, message)                                                       \
    do {                                                                                     \
        if (!(condition)) ::vexo::log::Fail(__FILE__, __LINE__, (message));                  \
    } while (false)

#define VEXO_LOG_CONCAT_INNER(a, b) a##b
#define VEXO_LOG_CONCAT(a, b) VEXO_LOG_CONCAT_INNER(a, b)
#define VEXO_LOG_SCOPE(verbosity, title)                                                     \
    ::vexo::log::Scope VEXO_LOG_CONCAT(vexo_log_scope_, __LINE__)((verbosity), __FILE__,     \
                                                                  __LINE__, (title))

/*
 * Builds log lines and delivers them to standard error and the registered sinks. A line is first
 * compared with an atomic cut-off, without a lock. If it passes, its preamble, indentation and
 * text are made on the calling thread, and only the output itself runs under the state's mutex.
 * Changes to the sinks or to the standard-error level take the same mutex and recompute the
 * cut-off. Thread name and scope depth are kept per thread, so they need no lock.
 */
#include "vexo_log/log.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

namespace vexo::log {
namespace {

struct Sink {
    std::string id;
    SinkFn fn;
    // Handed back to `fn` unchanged and never freed here; it must stay valid until the sink is
    // removed.
    void* user_data;
    int max_verbosity;
};

struct State {
    // Guards sinks and serialises delivery: sinks see one line at a time, and removing a sink
    // waits for a delivery in progress. Lock order: this lock is a leaf; sinks must not log.
    std::mutex mutex;
    std::vector<Sink> sinks;
    int stderr_verbosity = kVerbosityInfo;
    // Derived from `stderr_verbosity` and the sinks, and atomic so that log calls can test it
    // without the mutex.
    std::atomic<int> cutoff{kVerbosityInfo};
    std::atomic<VerbosityToNameFn> name_fn{nullptr};
    // Uptime counts from the first use of the state; the steady clock keeps it unaffected by
    // changes of the system time.
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

State& GetState() {
    // Leaked on purpose: threads may still log while static destructors run at exit.
    static State* state = new State();
    return *state;
}

thread_local std::string t_thread_name;
thread_local int t_scope_depth = 0;
// Set while this thread delivers a line to the sinks under the facade's lock: a line logged
// from inside a sink (or a failed check there) would wait for that lock forever.
thread_local bool t_in_sinks = false;

// The caller holds the mutex. With standard error at 0 and sinks at -1 and 9 the result is 9; once
// the sink at 9 is removed it falls back to 0.
void RecomputeCutoffLocked(State& s) {
    int cutoff = s.stderr_verbosity;
    for (const Sink& sink : s.sinks) cutoff = std::max(cutoff, sink.max_verbosity);
    s.cutoff.store(cutoff, std::memory_order_release);
}

const char* BuiltinLevelName(int verbosity) {
    switch (verbosity) {
        case kVerbosityFatal: return "FATL";
        case kVerbosityError: return "ERR";
        case kVerbosityWarning: return "WARN";
        case kVerbosityInfo: return "INFO";
        default: return nullptr;
    }
}

// Asks the hook first, then the built-in names, then prints the number. A hook may return null to
// decline a level. Debug has no built-in name, so it shows as "9".
std::string LevelName(int verbosity) {
    if (VerbosityToNameFn fn = GetState().name_fn.load(std::memory_order_acquire)) {
        if (const char* name = fn(verbosity)) return name;
    }
    if (const char* name = BuiltinLevelName(verbosity)) return name;
    return std::to_string(verbosity);
}

// Returns a view into `file`, or an empty one for null: "src/Log/log.cpp" gives "log.cpp".
std::string_view BaseName(const char* file) {
    std::string_view path(file ? file : "");
    auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string MakePreamble(int verbosity, const char* file, unsigned line) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t t = system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    const double uptime =
        duration<double>(steady_clock::now() - GetState().start).count();
    std::string thread = t_thread_name;
    // An unnamed thread shows the low 24 bits of its handle, at most six hex digits.
    if (thread.empty()) thread = fmt::format("{:x}", static_cast<unsigned long>(pthread_self()) & 0xffffff);
    // The thread name is padded or cut to 16 characters; a file name over 28 is not cut and widens
    // the line.
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} ({:8.3f}s) [{:<16.16}]{:>28}:{:<5} {:>4}| ",
                       tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                       tm.tm_sec, ms, uptime, thread, BaseName(file), line,
                       LevelName(verbosity));
}

}  // namespace

bool AddSink(std::string_view id, SinkFn fn, void* user_data, int max_verbosity) {
    State& s = GetState();
    // The mutex is not recursive, so a sink must not call this or any other function that locks
    // it.
    std::lock_guard lock(s.mutex);
    for (const Sink& sink : s.sinks)
        if (sink.id == id) return false;
    s.sinks.push_back(Sink{std::string(id), fn, user_data, max_verbosity});
    RecomputeCutoffLocked(s);
    return true;
}

bool RemoveSink(std::string_view id) {
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    auto it = std::find_if(s.sinks.begin(), s.sinks.end(),
                           [&](const Sink& sink) { return sink.id == id; });
    if (it == s.sinks.end()) return false;
    s.sinks.erase(it);
    RecomputeCutoffLocked(s);
    return true;
}

bool HasSink(std::string_view id) {
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    return std::any_of(s.sinks.begin(), s.sinks.end(),
                       [&](const Sink& sink) { return sink.id == id; });
}

void SetStderrVerbosity(int max_verbosity) {
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    s.stderr_verbosity = max_verbosity;
    RecomputeCutoffLocked(s);
}

int StderrVerbosity() {
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    return s.stderr_verbosity;
}

int CurrentVerbosityCutoff() { return GetState().cutoff.load(std::memory_order_acquire); }

void SetVerbosityToNameCallback(VerbosityToNameFn fn) {
    GetState().name_fn.store(fn, std::memory_order_release);
}

void SetThreadName(std::string_view name) {
    t_thread_name.assign(name);
    // The kernel keeps at most 15 characters; the full name stays in our own preambles.
    std::string os_name(name.substr(0, 15));
    pthread_setname_np(pthread_self(), os_name.c_str());
}

std::string GetThreadName() { return t_thread_name; }

std::string FormatPreamble(int verbosity, const char* file, unsigned line) {
    return MakePreamble(verbosity, file, line);
}

void Write(int verbosity, const char* file, unsigned line, std::string_view message) {
    State& s = GetState();
    if (t_in_sinks) return;
    // Checked again here because callers can reach this function without going through `Admits`.
    if (verbosity > s.cutoff.load(std::memory_order_acquire)) return;
    // Formatting happens before locking to keep the lock short, so lines of different threads may
    // come out slightly out of time order.
    const std::string preamble = MakePreamble(verbosity, file, line);
    const std::string indentation(static_cast<std::size_t>(t_scope_depth) * 2, ' ');
    const std::string text(message);
    const Message m{verbosity, file, line, preamble.c_str(), indentation.c_str(), "", text.c_str()};

    std::lock_guard lock(s.mutex);
    // Each output applies its own level: a sink at 9 lets debug lines past the cut-off, yet
    // standard error at 0 still skips them.
    if (verbosity <= s.stderr_verbosity) {
        std::fprintf(stderr, "%s%s%s\n", preamble.c_str(), indentation.c_str(), text.c_str());
    }
    // A guard object, so the flag is cleared even when a sink throws.
    struct InSinks {
        InSinks() { t_in_sinks = true; }
        ~InSinks() { t_in_sinks = false; }
    } in_sinks;
    for (const Sink& sink : s.sinks) {
        if (verbosity <= sink.max_verbosity) sink.fn(sink.user_data, m);
    }
}

void Fail(const char* file, unsigned line, std::string_view message) {
    // From inside a sink the line would be dropped anyway, leaving the direct print below as the
    // only output.
    if (!t_in_sinks) Write(kVerbosityFatal, file, line, message);
    // Make sure a fatal check is visible even when standard-error output is switched off.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::abort();
}

Scope::Scope(int verbosity, const char* file, unsigned line, std::string_view title)
    : active_(Admits(verbosity)) {
    if (active_) {
        // Written before the depth grows, so the title stays at the outer level and only later
        // lines are indented.
        Write(verbosity, file, line, fmt::format("{{ {}", title));
        ++t_scope_depth;
    }
}

Scope::~Scope() {
    // Tests the stored result, not the current cut-off, so the depth stays balanced if levels
    // change meanwhile. The scope must end on the thread that opened it.
    if (active_) --t_scope_depth;
}

}  // namespace vexo::log

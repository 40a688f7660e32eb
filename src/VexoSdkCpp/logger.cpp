#include "vexo_sdkcpp/logger.hpp"

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "logger_queue.hpp"
#include "vexo_log/log.hpp"

namespace vexo_sdkcpp {

struct LoggerMsg {
    enum Kind : std::uint8_t { kLine = 0, kStop = 1, kSetUser = 2 };

    std::unique_ptr<std::any> payload;
    std::uint8_t kind = kLine;
};

namespace {

using LogQueue = impl::Queue<LoggerMsg>;
using Clock = LogQueue::Clock;

// How long a thread that logs waits for room before its line is dropped. While it waits it
// holds the facade's lock, so every other thread that logs waits as well.
constexpr auto kLineWait = std::chrono::milliseconds(100);
// How long a thread that must not wait for room may wait for the producer lock while the ring
// is not full.
constexpr auto kNoWaitLockLimit = std::chrono::milliseconds(20);
// How long a registration of the user's function waits for room before it is refused.
constexpr auto kRegistrationWait = std::chrono::seconds(1);

// One line as the facade gave it. The parts are kept back to back and the user's format picks
// among them on delivery, so that a line queued after a registration is shaped by the format
// registered with it, even when the logger thread has not yet taken the registration.
struct MessageParams {
    std::string parts;  // preamble, indentation, prefix and message text, without separators
    std::uint32_t preamble_size;
    std::uint32_t indentation_size;
    std::uint32_t prefix_size;
    int verbosity;
};

struct UserLogParams {
    vexo_log_func function = nullptr;
    void* user_data = nullptr;
    vexo_log_frmt format{false, false, false, true};
};

struct LoggerState {
    // The function, user data and format in force. The format is applied on delivery rather
    // than in the sink, so only the logger thread reads or replaces them.
    std::atomic<std::shared_ptr<UserLogParams>> params;
    std::shared_ptr<LogQueue> queue;
    // Lines dropped since the last successful push; reported once there is room again.
    std::atomic<std::uint64_t> dropped{0};
    // Set after a push gave up: further lines that find the ring full are dropped at once
    // rather than each stalling every thread that logs for the full wait.
    std::atomic<bool> dropping{false};
};

// True on every "Logger" thread. Such a thread never waits for room in a queue: its own
// queue is emptied by nobody else, and waiting on another logger's queue while holding the
// facade's lock could stall that logger's thread when it logs in turn. So its lines (and a
// registration made from inside a user's function) are dropped when the ring is full.
thread_local bool t_on_logger_thread = false;

std::atomic<std::uint64_t> g_next_sink_suffix{0};

const char* LogLevelToName(int verbosity) {
    switch (verbosity) {
        case 0: return "INFO";
        case 9: return "DBG";
        case -3: return "CRIT";
        case -2: return "ERR";
        case -1: return "WARN";
        default: return "UNKN";
    }
}

Severity ToSeverity(int verbosity) {
    if (verbosity >= Fatal && verbosity <= Info) return static_cast<Severity>(verbosity);
    return Debug;
}

MessageParams MakeParams(int verbosity, std::string_view preamble, std::string_view indentation,
                         std::string_view prefix, std::string_view message) {
    MessageParams p{{}, static_cast<std::uint32_t>(preamble.size()),
                    static_cast<std::uint32_t>(indentation.size()),
                    static_cast<std::uint32_t>(prefix.size()), verbosity};
    p.parts.reserve(preamble.size() + indentation.size() + prefix.size() + message.size());
    p.parts.append(preamble).append(indentation).append(prefix).append(message);
    return p;
}

// The line handed to the user: the parts selected by the format, then one newline.
std::string ComposeLine(const vexo_log_frmt& format, const MessageParams& p) {
    const std::string_view all(p.parts);
    const std::size_t indentation_at = p.preamble_size;
    const std::size_t prefix_at = indentation_at + p.indentation_size;
    const std::size_t message_at = prefix_at + p.prefix_size;
    std::string line;
    line.reserve(all.size() + 1);
    if (format.preamble_) line.append(all.substr(0, p.preamble_size));
    if (format.indentation_) line.append(all.substr(indentation_at, p.indentation_size));
    if (format.prefix_) line.append(all.substr(prefix_at, p.prefix_size));
    if (format.message_) line.append(all.substr(message_at));
    line += '\n';
    return line;
}

LoggerMsg MakeLineMsg(MessageParams params) {
    return LoggerMsg{std::make_unique<std::any>(std::move(params)), LoggerMsg::kLine};
}

MessageParams DropReport(std::uint64_t dropped) {
    return MakeParams(vexo::log::kVerbosityWarning,
                      vexo::log::FormatPreamble(vexo::log::kVerbosityWarning, __FILE__, __LINE__), "", "",
                      dropped == 1 ? std::string("1 log line was dropped because the log queue was full")
                                   : fmt::format("{} log lines were dropped because the log queue was full", dropped));
}

// The producer lock with one free slot, or an empty lock when there is none within `wait`.
// With `no_wait` it does not wait for room at all (the ring may still be in use by a producer
// that is about to finish).
LogQueue::ProducerLock LockForOnePush(LogQueue& queue, bool no_wait, Clock::duration wait) {
    LogQueue::ProducerLock lock;
    Clock::time_point deadline;
    if (no_wait) {
        lock = queue.LockProducerUnlessFull(Clock::now() + kNoWaitLockLimit);
        deadline = Clock::now();
    } else {
        deadline = Clock::now() + wait;
        lock = queue.LockProducer(deadline);
    }
    if (!lock.owns_lock() || !queue.WaitForRoomLocked(lock, 1, deadline)) return LogQueue::ProducerLock();
    return lock;
}

void CountDrop(LoggerState& state) {
    state.dropped.fetch_add(1, std::memory_order_relaxed);
    state.dropping.store(true, std::memory_order_relaxed);
}

// Called by the facade, under its lock, on the thread that logs.
void LogCallback(void* user_data, const vexo::log::Message& m) {
    VEXO_CHECK(user_data != nullptr, "BUG: invalid user_data parameter passed to logging callback function.");
    auto& state = *static_cast<LoggerState*>(user_data);
    VEXO_CHECK(state.queue != nullptr, "BUG: the queue for log messages is invalid.");

    LogQueue& queue = *state.queue;
    // A stopping logger takes no more lines; they are dropped without being counted.
    if (queue.closed()) return;
    try {
        MessageParams line = MakeParams(m.verbosity, m.preamble, m.indentation, m.prefix, m.message);
        const bool no_wait = t_on_logger_thread || state.dropping.load(std::memory_order_relaxed);
        LogQueue::ProducerLock lock = LockForOnePush(queue, no_wait, kLineWait);
        if (!lock.owns_lock()) {
            if (!queue.closed()) CountDrop(state);
            return;
        }
        state.dropping.store(false, std::memory_order_relaxed);
        if (state.dropped.load(std::memory_order_relaxed) > 0 && queue.FreeSlotsLocked(lock) >= 2) {
            queue.EmplaceLocked(lock, MakeLineMsg(DropReport(state.dropped.exchange(0, std::memory_order_relaxed))));
        }
        queue.EmplaceLocked(lock, MakeLineMsg(std::move(line)));
    } catch (...) {
        // Out of memory for the line: the facade must not see an exception from a sink.
        CountDrop(state);
    }
}

void DeliverLine(const LoggerState& state, const MessageParams& msg) {
    const std::shared_ptr<UserLogParams> params = state.params.load();
    VEXO_CHECK(params != nullptr, "BUG: user parameters are invalid.");
    const std::string line = ComposeLine(params->format, msg);
    if (params->function != nullptr) {
        params->function(line.c_str(), ToSeverity(msg.verbosity), params->user_data);
    } else {
        std::cerr << line;
    }
}

void ApplyUserParams(LoggerState& state, const UserLogParams& user) {
    state.params.store(std::make_shared<UserLogParams>(user));
    if (vexo::log::Admits(vexo::log::kVerbosityDebug)) {
        VEXO_LOG(vexo::log::kVerbosityDebug, "User registered callback - {}",
                 fmt::format("function: {}, param: {}, format: {{.preamble = {}, .indentation = {}, "
                             ".prefix = {}, .message = {}}}",
                             fmt::ptr(reinterpret_cast<const void*>(user.function)),
                             fmt::ptr(user.user_data), user.format.preamble_,
                             user.format.indentation_, user.format.prefix_, user.format.message_));
    }
}

void LoggerThreadFn(std::shared_ptr<LogQueue> queue, std::promise<void> sink_registered) {
    VEXO_CHECK(queue != nullptr, "BUG: The queue for logger thread is null pointer.");
    t_on_logger_thread = true;
    auto state = std::make_unique<LoggerState>();
    state->params.store(std::make_shared<UserLogParams>());
    state->queue = queue;

    vexo::log::SetThreadName("Logger");
    vexo::log::SetVerbosityToNameCallback(&LogLevelToName);
    // Another logger, or anyone else, may hold an id: take the next suffix until one is free.
    std::string sink_id;
    do {
        sink_id = fmt::format("VEXO_SDK_LOG#{}", g_next_sink_suffix.fetch_add(1));
    } while (!vexo::log::AddSink(sink_id, &LogCallback, state.get(), vexo::log::kVerbosityDebug));
    VEXO_LOG_INFO("Logger started.");
    sink_registered.set_value();

    for (bool running = true; running;) {
        LoggerMsg msg = queue->Pop();
        switch (msg.kind) {
            case LoggerMsg::kLine:
                DeliverLine(*state, std::any_cast<const MessageParams&>(*msg.payload));
                break;
            case LoggerMsg::kSetUser:
                ApplyUserParams(*state, std::any_cast<const UserLogParams&>(*msg.payload));
                break;
            case LoggerMsg::kStop:
                running = false;
                break;
            default:
                break;
        }
    }

    // The owner closed the queue before queueing the stop, so nothing follows it; any push
    // racing with the removal below gives up at once.
    queue->Close();
    vexo::log::RemoveSink(sink_id);
    // Drops that no later line got to report: tell the user before going.
    if (const std::uint64_t dropped = state->dropped.exchange(0); dropped > 0) {
        DeliverLine(*state, DropReport(dropped));
    }
    VEXO_LOG_INFO("Logger terminated.");
}

}  // namespace

Logger::Logger(std::size_t capacity) : queue_(std::make_shared<LogQueue>(capacity)) {
    std::promise<void> sink_registered;
    std::future<void> registered = sink_registered.get_future();
    thread_ = std::make_unique<std::thread>(&LoggerThreadFn, queue_, std::move(sink_registered));
    // Lines logged once the constructor has returned must reach this logger, so wait until its
    // thread has joined the facade.
    registered.wait();
}

Logger::~Logger() {
    if (!queue_) return;
    // Lines arriving from now on are dropped, so a flood from other threads cannot keep the
    // stop message out of the ring; the lines already queued are delivered before it.
    queue_->Close();
    // Deleting a context from inside its own log function cannot wait for its own thread: the
    // stop is queued when there is room and the thread ends by itself after the function.
    const bool on_own_thread = thread_->get_id() == std::this_thread::get_id();
    queue_->Push(LoggerMsg{nullptr, LoggerMsg::kStop},
                 on_own_thread ? Clock::now() : Clock::time_point::max(), /*ignore_closed=*/true);
    if (on_own_thread) {
        thread_->detach();
    } else {
        thread_->join();
    }
}

Logger::Logger(Logger&&) noexcept = default;

Logger& Logger::operator=(Logger&& other) noexcept {
    if (this != &other) {
        Logger gone(std::move(*this));
        queue_ = std::move(other.queue_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

void Logger::RegisterUserCallback(vexo_log_func function, void* user_data, const vexo_log_frmt* format) {
    if (!queue_) throw std::logic_error("The logger has been moved from");
    if (format == nullptr) throw std::invalid_argument("The log format is null");
    LoggerMsg msg{std::make_unique<std::any>(UserLogParams{function, user_data, *format}), LoggerMsg::kSetUser};
    // From inside a user's function (on a "Logger" thread) there is no waiting for room.
    LogQueue::ProducerLock lock = LockForOnePush(*queue_, t_on_logger_thread, kRegistrationWait);
    if (queue_->closed()) throw std::runtime_error("The logger has stopped");
    if (!lock.owns_lock()) throw std::runtime_error("The log queue stayed full; the registration was not queued");
    queue_->EmplaceLocked(lock, std::move(msg));
}

}  // namespace vexo_sdkcpp

// The per-context logger: a sink of the logging facade that forwards every line through a
// bounded queue to the user's log function on the context's own "Logger" thread.
#pragma once

#include <cstddef>
#include <memory>
#include <thread>

#include "vexo/logging.h"

namespace vexo_sdkcpp {

struct LoggerMsg;
namespace impl {
template <typename T>
class Queue;
}  // namespace impl

class Logger {
public:
    // Starts the "Logger" thread and returns once it has registered its sink, so that every
    // line logged afterwards reaches this logger. Throws when the thread cannot be started,
    // and for a capacity of 0 or one too large to allocate.
    explicit Logger(std::size_t capacity);
    // Lines arriving from now on are dropped; the pending ones are delivered, then the sink
    // is removed and the thread joined.
    ~Logger();
    Logger(Logger&&) noexcept;
    Logger& operator=(Logger&&) noexcept;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Queues the new user parameters (a null function means standard error); they apply to
    // the lines queued after them. Throws, leaving the parameters in force, when `format` is
    // null or the registration cannot be queued: allocation failure, a stopped logger, or no
    // room within a bounded wait.
    void RegisterUserCallback(vexo_log_func function, void* user_data, const vexo_log_frmt* format);

private:
    std::shared_ptr<impl::Queue<LoggerMsg>> queue_;
    std::unique_ptr<std::thread> thread_;
};

}  // namespace vexo_sdkcpp

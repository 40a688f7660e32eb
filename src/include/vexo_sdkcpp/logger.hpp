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
    // Starts the "Logger" thread, which registers the sink. Throws when the thread cannot
    // be started.
    explicit Logger(std::size_t capacity);
    // Queues the stop message behind the pending lines and joins the thread.
    ~Logger();
    Logger(Logger&&) noexcept;
    Logger& operator=(Logger&&) noexcept;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Queues the new user parameters; they apply to the lines queued after them. Throws when
    // the registration cannot be queued (allocation failure or a time-out waiting for room).
    void RegisterUserCallback(vexo_log_func function, void* user_data, const vexo_log_frmt* format);

private:
    std::shared_ptr<impl::Queue<LoggerMsg>> queue_;
    std::unique_ptr<std::thread> thread_;
};

}  // namespace vexo_sdkcpp

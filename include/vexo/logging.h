/**
 * @file vexo/logging.h
 * @brief The library's log lines, delivered to a user function on the context's "Logger"
 *        thread.
 */
#ifndef VEXO_LOGGING_H
#define VEXO_LOGGING_H

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

VEXO_EXTERN_C_BEGIN

/**
 * @defgroup vexo_logging Logging
 * @brief Receiving the library's log lines.
 *
 * Every part of the library logs through one process-wide logger. Each context forwards
 * every line of the process, from whichever thread logged it, to its own log function, or to
 * standard error while it has none: with two contexts, each line reaches both. The lines wait
 * in a queue of 512 per context and are handed to the function on the context's "Logger"
 * thread, never on the thread that logged them. A thread that finds the queue full waits up
 * to 100 ms for room, then drops its line; once there is room again a warning "N log lines
 * were dropped because the log queue was full" tells how many were lost.
 *
 * Every call that fails logs one line at severity ::Error: the function's name, " - " and
 * the message that vexo_ctx_get_last_error() returns.
 * @{
 */

/**
 * @brief Severity of a log line, as the log function receives it.
 */
enum Severity {
    Debug = 9,   /**< Debugging detail; also every line of a verbosity outside -3 to 0. */
    Info = 0,    /**< Normal progress, for example the open banner. */
    Warning = -1, /**< Something unexpected that the library worked around. */
    Error = -2,  /**< A failure; every failed call logs one. */
    Fatal = -3   /**< A failure the library cannot recover from. */
};

/**
 * @brief Which parts of a log line reach the log function, each when true. They follow each
 *        other without separators, then one newline ends the line.
 *
 * A new context delivers the message only ({false, false, false, true}).
 */
typedef struct vexo_log_frmt {
    bool preamble_;    /**< Date, time, uptime, thread name, source file and line, the
                            severity name ("INFO", "WARN", "ERR", "CRIT", "DBG" or "UNKN")
                            and "| ". */
    bool indentation_; /**< Two spaces per log scope open on the thread that logged. */
    bool prefix_;      /**< A prefix; empty in the lines the library writes today. */
    bool message_;     /**< The message text. */
} vexo_log_frmt;

/**
 * @brief The caller's log function, called once per line on the context's "Logger" thread,
 *        one line at a time, in the order the lines were queued.
 *
 * It should return promptly: lines wait meanwhile, and are dropped once 512 wait. It may call
 * vexo_log_set_func(), which then does not wait for room in the queue.
 *
 * @param line The line, NUL-terminated and ending with a newline; valid only during the call.
 * @param severity The line's severity.
 * @param user_data The pointer given to vexo_log_set_func(), passed on untouched.
 */
typedef void (*vexo_log_func)(const char* line, enum Severity severity, void* user_data);

/**
 * @brief Sets the context's log function, its user data and the parts of each line it
 *        receives.
 *
 * The registration is queued behind the lines already waiting: those reach the previous
 * function with the previous format, the lines after it the new function with the new
 * format. It waits up to one second for room in the queue (not at all when called from the
 * log function itself).
 *
 * It returns nothing and leaves the last-error text alone. When the registration cannot be
 * queued, or @p ctx or @p format is null, it writes "Registration of the provided logging
 * callback has failed" and a newline to standard error, and the previous function, user data
 * and format stay in force.
 *
 * @param ctx The context.
 * @param function The log function; null sends the lines to standard error again.
 * @param user_data Passed to @p function untouched; may be null. It must stay valid until
 *        another registration has taken effect or the context is deleted.
 * @param format The parts to deliver; not null; copied during the call.
 */
VEXO_API void vexo_log_set_func(vexo_ctx_t* ctx, vexo_log_func function, void* user_data,
                                vexo_log_frmt* format);

/** @} */

VEXO_EXTERN_C_END

#endif /* VEXO_LOGGING_H */

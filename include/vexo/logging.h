/* Log lines of the library, delivered to a user function on the context's "Logger" thread. */
#ifndef VEXO_LOGGING_H
#define VEXO_LOGGING_H

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

VEXO_EXTERN_C_BEGIN

enum Severity {
    Debug = 9,
    Info = 0,
    Warning = -1,
    Error = -2,
    Fatal = -3
};

/* Which parts of a line reach the user's function (default: message only). */
typedef struct vexo_log_frmt {
    bool preamble_;
    bool indentation_;
    bool prefix_;
    bool message_;
} vexo_log_frmt;

/* `line` ends in a newline and is valid only during the call. */
typedef void (*vexo_log_func)(const char* line, enum Severity severity, void* user_data);

/* Queues the registration of `function` (null: back to standard error). */
VEXO_API void vexo_log_set_func(vexo_ctx_t* ctx, vexo_log_func function, void* user_data,
                                vexo_log_frmt* format);

VEXO_EXTERN_C_END

#endif /* VEXO_LOGGING_H */

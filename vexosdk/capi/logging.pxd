# vexo/logging.h. The enumerators get Python-safe names: "Warning" and "Error" would shadow the
# built-in exception classes in every module that cimports them.
from libcpp cimport bool
from vexosdk.capi.device_context cimport vexo_ctx_t

cdef extern from "vexo/logging.h" nogil:
    cdef enum Severity:
        SeverityDebug "Debug"
        SeverityInfo "Info"
        SeverityWarning "Warning"
        SeverityError "Error"
        SeverityFatal "Fatal"
    ctypedef struct vexo_log_frmt:
        bool preamble_
        bool indentation_
        bool prefix_
        bool message_
    ctypedef void (*vexo_log_func)(const char* line, Severity severity, void* user_data)
    void vexo_log_set_func(vexo_ctx_t* ctx, vexo_log_func function, void* user_data,
                           vexo_log_frmt* format)

# The four handle types and their last-error functions (vexo/device_context.h,
# vexo/enumeration.h, vexo/acquisition.h, vexo/monitor_events.h).
from vexosdk.capi.device_context cimport vexo_ctx_t
from vexosdk.capi.enumeration cimport vexo_enum_t

cdef extern from "vexo/acquisition.h" nogil:
    ctypedef struct vexo_acq_t "vexo_acq_t":
        pass
    int vexo_acq_get_last_error(vexo_acq_t* acq, const char** message_)

cdef extern from "vexo/monitor_events.h" nogil:
    ctypedef struct vexo_mon_t "vexo_mon_t":
        pass
    int vexo_mon_get_last_error(vexo_mon_t* mon, const char** message_)

# The last-error text of a handle, "" when none can be read (a null handle). One name for the
# four handle types: C++ overloads (error_text.hpp).
cdef extern from "error_text.hpp" nogil:
    const char* __getErrorMsg "vexosdk::LastErrorText"(vexo_ctx_t* handle)
    const char* __getErrorMsg "vexosdk::LastErrorText"(vexo_enum_t* handle)
    const char* __getErrorMsg "vexosdk::LastErrorText"(vexo_acq_t* handle)
    const char* __getErrorMsg "vexosdk::LastErrorText"(vexo_mon_t* handle)

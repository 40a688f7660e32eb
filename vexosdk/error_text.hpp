// The last-error text of each handle type under one overloaded name, for the package's
// modules. A handle that cannot be read (null) gives "", never an unset pointer.
#pragma once

#include "vexo/acquisition.h"
#include "vexo/device_context.h"
#include "vexo/enumeration.h"
#include "vexo/monitor_events.h"

namespace vexosdk {

template <class Handle>
const char* ReadLastError(Handle* handle, int (*read)(Handle*, const char**)) {
    const char* text = "";
    read(handle, &text);
    return text;
}

inline const char* LastErrorText(vexo_ctx_t* handle) { return ReadLastError(handle, vexo_ctx_get_last_error); }
inline const char* LastErrorText(vexo_enum_t* handle) { return ReadLastError(handle, vexo_enum_get_last_error); }
inline const char* LastErrorText(vexo_acq_t* handle) { return ReadLastError(handle, vexo_acq_get_last_error); }
inline const char* LastErrorText(vexo_mon_t* handle) { return ReadLastError(handle, vexo_mon_get_last_error); }

}  // namespace vexosdk

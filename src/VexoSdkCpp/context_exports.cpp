// The context exports (contracts: vexo/device_context.h, vexo/version_info.h) and the
// context's construction and destruction.
#include <mutex>
#include <new>

#include "vexo/device_context.h"
#include "vexo/version_info.h"
#include "vexo_log/log.hpp"
#include "vexo_sdkcpp/call_frame.hpp"
#include "vexo_sdkcpp/handles.hpp"
#include "vexo_sdkcpp/version.hpp"

namespace {
constexpr std::size_t kLoggerCapacity = 512;
}  // namespace

VexoContext::VexoContext()
    : logger(std::make_unique<vexo_sdkcpp::Logger>(kLoggerCapacity)),
      acq_callbacks(*this),
      monitor_callbacks(*this) {}

VexoContext::~VexoContext() {
    // The device model's threads look up callbacks and log until the implementation is gone,
    // so it goes before the tables and the logger (members are destroyed after this body, in
    // reverse order: text, tables, logger).
    implementation.reset();
}

extern "C" {

VEXO_API vexo_ctx_t* vexo_ctx_new(void) {
    // From now on lines reach standard error only through a context's logger. Process-wide,
    // and done even when the context cannot be made.
    vexo::log::SetStderrVerbosity(vexo::log::kVerbosityOff);
    try {
        return new (std::nothrow) VexoContext();
    } catch (...) {
        // The logger or its thread could not be started; the partly built context is gone.
        return nullptr;
    }
}

VEXO_API int vexo_ctx_delete(vexo_ctx_t* ctx) {
    if (ctx == nullptr) return vexo::kNullPointer;
    {
        // A table operation running on another thread finishes first.
        std::lock_guard lock(vexo::GetMutexRef(*ctx));
    }
    delete ctx;
    return vexo::kSuccess;
}

VEXO_API int vexo_ctx_get_last_error(vexo_ctx_t* ctx, const char** message_) {
    return vexo::ReadLastError(ctx, message_, __func__);
}

VEXO_API void vexo_version(int* major, int* minor, int* patch) {
    if (major != nullptr) *major = vexo::kVersionMajor;
    if (minor != nullptr) *minor = vexo::kVersionMinor;
    if (patch != nullptr) *patch = vexo::kVersionPatch;
}

}  // extern "C"

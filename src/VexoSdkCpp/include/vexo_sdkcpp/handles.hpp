// The four C handles behind the opaque typedefs of the public headers, and their accessors.
//
// A context handle lives from vexo_ctx_new to vexo_ctx_delete. Enumeration, acquisition and
// monitor handles live on the stack of the thread that calls the user's function, for that
// one call.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "vexo_sdkcpp/callback_tables.hpp"
#include "vexo_sdkcpp/last_error.hpp"
#include "vexo_sdkcpp/logger.hpp"
#include "vexo_sdkcpp/service_base.hpp"

namespace vexo_sdkcpp {
class IEnumerationData;
class IAcquisitionData;
class IMonitorData;
}  // namespace vexo_sdkcpp

struct VexoContext {
    // Starts the context's logger (capacity 512) and its "Logger" thread; throws when that
    // fails.
    VexoContext();
    // Destroys the implementation first (which stops the device's threads, the only users of
    // the tables and the logger besides the caller), then the tables and the text, the
    // logger last.
    ~VexoContext();
    VexoContext(const VexoContext&) = delete;
    VexoContext& operator=(const VexoContext&) = delete;

    // Guards the two callback tables only.
    std::mutex mutex;
    std::unique_ptr<vexo_sdkcpp::Logger> logger;
    // Null until vexo_dev_open attaches one, null again after vexo_dev_close.
    std::unique_ptr<vexo_sdkcpp::IContext> implementation;
    vexo::C_AcqDataCallbacks acq_callbacks;
    vexo::C_MonitorEventCallbacks monitor_callbacks;
    vexo::LastError last_error;
};

struct VexoEnumeration {
    vexo_sdkcpp::IEnumerationData* data;
    vexo::LastError last_error;
};

struct VexoAcquisition {
    vexo_sdkcpp::IAcquisitionData* data;
    VexoContext* context;
    vexo::LastError last_error;
};

struct VexoMonitor {
    vexo_sdkcpp::IMonitorData* data;
    VexoContext* context;
    vexo::LastError last_error;
};

namespace vexo {

inline vexo_sdkcpp::IContext* GetImplementation(VexoContext& c) { return c.implementation.get(); }
inline vexo_sdkcpp::IEnumerationData* GetImplementation(VexoEnumeration& e) { return e.data; }
inline vexo_sdkcpp::IAcquisitionData* GetImplementation(VexoAcquisition& a) { return a.data; }
inline vexo_sdkcpp::IMonitorData* GetImplementation(VexoMonitor& m) { return m.data; }

inline LastError& GetExceptionMessageRef(VexoContext& c) { return c.last_error; }
inline LastError& GetExceptionMessageRef(VexoEnumeration& e) { return e.last_error; }
inline LastError& GetExceptionMessageRef(VexoAcquisition& a) { return a.last_error; }
inline LastError& GetExceptionMessageRef(VexoMonitor& m) { return m.last_error; }

inline std::mutex& GetMutexRef(VexoContext& c) { return c.mutex; }
inline C_AcqDataCallbacks& GetCAcqDataCallbacksObject(VexoContext& c) { return c.acq_callbacks; }
inline C_MonitorEventCallbacks& GetCMonitorEventCallbacksObject(VexoContext& c) {
    return c.monitor_callbacks;
}
inline vexo_sdkcpp::Logger* GetLogger(VexoContext& c) { return c.logger.get(); }

}  // namespace vexo

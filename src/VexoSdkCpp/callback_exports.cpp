// The callback registrations (contracts: vexo/acquisition.h, vexo/monitor_events.h). They use
// the frame without the device test: the tables belong to the context, not to the device.
#include "vexo/acquisition.h"
#include "vexo/monitor_events.h"
#include "vexo_sdkcpp/call_frame.hpp"

extern "C" {

VEXO_API int vexo_acq_set_data_callback(vexo_ctx_t* ctx, const char* acq_ch_, vexo_acq_data_func func,
                                        void* user_data) {
    // Only acq_ch_ is in the checked list. A null func is a valid request here, and user_data is
    // handed back to the function without being looked at.
    return vexo::CallContext(ctx, __func__, {VEXO_ARG(acq_ch_)}, [&](VexoContext& c) {
        auto& table = vexo::GetCAcqDataCallbacksObject(c);
        // A function installs or replaces the channel's entry; null removes it. Removing a channel
        // that has no entry throws out_of_range from the table, so a second removal in a row is an
        // error and not a silent success.
        if (func != nullptr)
            table.Install(acq_ch_, func, user_data);
        else
            table.Remove(acq_ch_);
    });
}

VEXO_API int vexo_mon_event_set_onvaluechanged(vexo_ctx_t* ctx, const char* mon_id_,
                                               vexo_mon_valuechanged_func func, void* user_data) {
    return vexo::CallContext(ctx, __func__, {VEXO_ARG(mon_id_)}, [&](VexoContext& c) {
        // One table object serves both monitor events but keeps them in separate lists, so this
        // call never touches the availability callback of the same monitor.
        auto& table = vexo::GetCMonitorEventCallbacksObject(c);
        if (func != nullptr)
            table.InstallValueChanged(mon_id_, func, user_data);
        else
            table.RemoveValueChanged(mon_id_);
    });
}

VEXO_API int vexo_mon_event_set_onavailabilitychanged(vexo_ctx_t* ctx, const char* mon_id_,
                                                      vexo_mon_availabilitychanged_func func,
                                                      void* user_data) {
    return vexo::CallContext(ctx, __func__, {VEXO_ARG(mon_id_)}, [&](VexoContext& c) {
        auto& table = vexo::GetCMonitorEventCallbacksObject(c);
        // As above, null means removal, and the id must have an availability callback at that
        // moment.
        if (func != nullptr)
            table.InstallAvailabilityChanged(mon_id_, func, user_data);
        else
            table.RemoveAvailabilityChanged(mon_id_);
    });
}

}  // extern "C"

# vexo/monitor.h and vexo/monitor_events.h
from vexosdk.capi.device_context cimport vexo_ctx_t
from vexosdk.capi.handles cimport vexo_mon_t

cdef extern from "vexo/monitor.h" nogil:
    int vexo_mon_count(vexo_ctx_t* ctx, int* count_)
    int vexo_mon_id(vexo_ctx_t* ctx, int index, const char** mon_id_)
    int vexo_mon_datatype(vexo_ctx_t* ctx, const char* mon_id_, const char** mon_datatype_)
    int vexo_mon_fetch_value_float(vexo_ctx_t* ctx, const char* mon_id_, float* value_)
    int vexo_mon_fetch_value_int(vexo_ctx_t* ctx, const char* mon_id_, int* value_)

cdef extern from "vexo/monitor_events.h" nogil:
    ctypedef void (*vexo_mon_valuechanged_func)(vexo_mon_t* mon, void* user_data)
    ctypedef void (*vexo_mon_availabilitychanged_func)(vexo_mon_t* mon, void* user_data)
    int vexo_mon_event_set_onvaluechanged(vexo_ctx_t* ctx, const char* mon_id_,
                                          vexo_mon_valuechanged_func func, void* user_data)
    int vexo_mon_event_set_onavailabilitychanged(vexo_ctx_t* ctx, const char* mon_id_,
                                                 vexo_mon_availabilitychanged_func func,
                                                 void* user_data)
    int vexo_mon_event_id(vexo_mon_t* mon, const char** mon_id_)
    int vexo_mon_event_datatype(vexo_mon_t* mon, const char** mon_datatype_)
    int vexo_mon_event_get_value_as_float(vexo_mon_t* mon, float* value_)
    int vexo_mon_event_get_value_as_int(vexo_mon_t* mon, int* value_)
    int vexo_mon_event_is_warning_condition_met(vexo_mon_t* mon, int* condition_is_met_)
    int vexo_mon_event_is_error_condition_met(vexo_mon_t* mon, int* condition_is_met_)
    int vexo_mon_event_is_available(vexo_mon_t* mon, int* available_)

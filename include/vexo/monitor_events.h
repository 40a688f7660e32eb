/* Monitor events reported by the device, delivered to registered callbacks. */
#ifndef VEXO_MONITOR_EVENTS_H
#define VEXO_MONITOR_EVENTS_H

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

typedef struct VexoMonitor vexo_mon_t;

/* Called on a library thread; `mon` and its texts are valid only during the call. */
typedef void (*vexo_mon_valuechanged_func)(vexo_mon_t* mon, void* user_data);
typedef void (*vexo_mon_availabilitychanged_func)(vexo_mon_t* mon, void* user_data);

/* A null function removes the registration of mon_id_ (-3 when there is none). Works without
 * an opened device. */
VEXO_API int vexo_mon_event_set_onvaluechanged(vexo_ctx_t* ctx, const char* mon_id_,
                                               vexo_mon_valuechanged_func func, void* user_data);
VEXO_API int vexo_mon_event_set_onavailabilitychanged(vexo_ctx_t* ctx, const char* mon_id_,
                                                      vexo_mon_availabilitychanged_func func,
                                                      void* user_data);

VEXO_API int vexo_mon_event_id(vexo_mon_t* mon, const char** mon_id_);
VEXO_API int vexo_mon_event_datatype(vexo_mon_t* mon, const char** mon_datatype_);
VEXO_API int vexo_mon_event_get_value_as_float(vexo_mon_t* mon, float* value_);
VEXO_API int vexo_mon_event_get_value_as_int(vexo_mon_t* mon, int* value_);
VEXO_API int vexo_mon_event_is_warning_condition_met(vexo_mon_t* mon, int* condition_is_met_);
VEXO_API int vexo_mon_event_is_error_condition_met(vexo_mon_t* mon, int* condition_is_met_);
VEXO_API int vexo_mon_event_is_available(vexo_mon_t* mon, int* available_);
VEXO_API int vexo_mon_get_last_error(vexo_mon_t* mon, const char** message_);

VEXO_EXTERN_C_END

#endif /* VEXO_MONITOR_EVENTS_H */

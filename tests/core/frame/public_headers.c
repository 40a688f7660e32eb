/* Every public header, compiled as strict C11 with only the public include path, as an outside
 * C user would. The layouts below are part of the interface: the Python modules and callers'
 * record arrays depend on them. */
#include "vexo/acquisition.h"
#include "vexo/acquisition_metadata.h"
#include "vexo/acquisition_tpx.h"
#include "vexo/acquisition_tpx3.h"
#include "vexo/axi.h"
#include "vexo/bias.h"
#include "vexo/board.h"
#include "vexo/buildrev.h"
#include "vexo/chip.h"
#include "vexo/chip_dac.h"
#include "vexo/chip_mode.h"
#include "vexo/chip_sensedac.h"
#include "vexo/configuration.h"
#include "vexo/cooling.h"
#include "vexo/device_context.h"
#include "vexo/enumeration.h"
#include "vexo/flash.h"
#include "vexo/logging.h"
#include "vexo/monitor.h"
#include "vexo/monitor_events.h"
#include "vexo/pacer.h"
#include "vexo/threshold.h"
#include "vexo/trigger.h"
#include "vexo/unit_traits.h"
#include "vexo/version_info.h"
#include "vexo/vexo_export.h"

#include <stddef.h>

/* Size alone would still pass if two fields of equal width changed places, so the next assertion
   also pins where tot and toa start. */
_Static_assert(sizeof(toa_tot_struct) == 16, "toa_tot_struct is 16 bytes");
_Static_assert(offsetof(toa_tot_struct, tot) == 4 && offsetof(toa_tot_struct, toa) == 8,
               "toa_tot_struct field order");
_Static_assert(sizeof(itot_event_struct) == 16, "itot_event_struct is 16 bytes");
/* Reading event at the wrong offset would still compile in a caller, so the offset is fixed at
   byte 8 here. */
_Static_assert(offsetof(itot_event_struct, event) == 8, "itot_event_struct field order");
/* An array of n records takes 12 * n bytes, so record 3 starts at byte 36. A member with 8-byte
   alignment would force the size to a multiple of 8 and move the later records. */
_Static_assert(sizeof(binned_dd_toa_tot_struct) == 12, "binned record has no padding");
_Static_assert(offsetof(binned_dd_toa_tot_struct, itot) == 8, "binned record field order");
_Static_assert(sizeof(binning_metadata_struct) == 8, "bin descriptor is 8 bytes");
_Static_assert(sizeof(scan_params) == 16 && offsetof(scan_params, dwell_time_) == 8,
               "scan_params layout");
/* C leaves the width of an enumerated type to the compiler, and a short-enum option could shrink
   it to one byte. */
_Static_assert(sizeof(vexo_chip_polarity_t) == 4, "polarity is stored in 32 bits");
_Static_assert(positive_polarity == 0 && negative_polarity == 1, "polarity values");
/* The values are not contiguous and fall as severity rises, so they can be compared but not used
   as array indexes. */
_Static_assert(Debug == 9 && Info == 0 && Warning == -1 && Error == -2 && Fatal == -3,
               "severities equal the logging verbosities");
_Static_assert(sizeof(vexo_log_frmt) == 4, "four bools");

/* The callback types as a C caller writes them. */
static void on_device(vexo_enum_t* e, void* user_data) { (void)e; (void)user_data; }
static void on_data(vexo_acq_t* acq, void* user_data) { (void)acq; (void)user_data; }
static void on_value(vexo_mon_t* mon, void* user_data) { (void)mon; (void)user_data; }
static void on_matrix(const int* values, unsigned long long count, void* user_data) {
    (void)values; (void)count; (void)user_data;
}
/* C keeps enum tags in a namespace of their own, hence the enum keyword in the parameter. */
static void on_log(const char* line, enum Severity severity, void* user_data) {
    (void)line; (void)severity; (void)user_data;
}

/* The separate prototype satisfies compilers that warn about external functions defined without
   one. */
int vexo_public_headers_callback_types_are_usable(void);
int vexo_public_headers_callback_types_are_usable(void) {
    /* These initialisations are the real check, made at compile time. on_value serves two of them,
       so both monitor callback types must accept the same signature. */
    vexo_enum_func f1 = on_device;
    vexo_acq_data_func f2 = on_data;
    vexo_mon_valuechanged_func f3 = on_value;
    vexo_mon_availabilitychanged_func f4 = on_value;
    vexo_conf_matrix_func f5 = on_matrix;
    vexo_log_func f6 = on_log;
    return f1 != NULL && f2 != NULL && f3 != NULL && f4 != NULL && f5 != NULL && f6 != NULL;
}

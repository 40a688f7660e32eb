/* Metadata of one delivery: shutter time stamp, bin descriptors, TDC lists. */
#ifndef VEXO_ACQUISITION_METADATA_H
#define VEXO_ACQUISITION_METADATA_H

#include <stdint.h>

#include "vexo/acquisition.h"
#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

/* One bin of the binned-packets mode: its first record and its record count. */
typedef struct binning_metadata_struct {
    uint32_t offset;
    uint32_t packet_count;
} binning_metadata_struct;

VEXO_API int vexo_acq_meta_get_shutter_rising_time_ticks(vexo_acq_t* acq, unsigned long long* ticks_);
/* bin_descr_ptr_ is the address of a `const binning_metadata_struct*`. */
VEXO_API int vexo_acq_meta_get_bin_descriptors(vexo_acq_t* acq, void* bin_descr_ptr_);
VEXO_API int vexo_acq_meta_get_bin_descriptor_count(vexo_acq_t* acq,
                                                    unsigned long long* bin_descr_count_);
/* Writes the number of TDC lists (3); needs an opened device. */
VEXO_API int vexo_acq_meta_get_tdc_info(vexo_ctx_t* ctx, int* tdc_info_);
/* `tdc` is 0, 1 or 2. */
VEXO_API int vexo_acq_meta_get_tdc_toas(vexo_acq_t* acq, int tdc, const uint64_t** tdc_toas_);
VEXO_API int vexo_acq_meta_get_tdc_toas_count(vexo_acq_t* acq, int tdc, uint64_t* tdc_toas_count_);

VEXO_EXTERN_C_END

#endif /* VEXO_ACQUISITION_METADATA_H */

/* Timepix3 data of one delivery: records, column vectors and binned counters. */
#ifndef VEXO_ACQUISITION_TPX3_H
#define VEXO_ACQUISITION_TPX3_H

#include <stdint.h>

#include "vexo/acquisition.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

/* Records are little-endian and without padding. */
typedef struct toa_tot_struct {
    uint32_t address;
    uint32_t tot;
    uint64_t toa;
} toa_tot_struct;

typedef struct itot_event_struct {
    uint32_t address;
    uint32_t itot;
    uint64_t event;
} itot_event_struct;

typedef struct binned_dd_toa_tot_struct {
    uint32_t address;
    uint32_t count;
    uint32_t itot;
} binned_dd_toa_tot_struct;

/* Pointer outputs declared `void*` receive the address of the caller's pointer variable. */
VEXO_API int vexo_acq_tpx3_get_packet_count(vexo_acq_t* acq, unsigned long long* packet_count_);
VEXO_API int vexo_acq_tpx3_get_packets(vexo_acq_t* acq, void* packet_ptr_);
VEXO_API int vexo_acq_tpx3_get_vec_length(vexo_acq_t* acq, unsigned long long* vector_length_);
VEXO_API int vexo_acq_tpx3_get_pixel_address_vec(vexo_acq_t* acq, void* pixel_address_vec_ptr_);
VEXO_API int vexo_acq_tpx3_get_toa_vec(vexo_acq_t* acq, void* toa_vec_ptr_);
VEXO_API int vexo_acq_tpx3_get_tot_vec(vexo_acq_t* acq, void* tot_vec_ptr_);
VEXO_API int vexo_acq_tpx3_get_itot_vec(vexo_acq_t* acq, void* itot_vec_ptr_);
VEXO_API int vexo_acq_tpx3_get_event_vec(vexo_acq_t* acq, void* event_vec_ptr_);
VEXO_API int vexo_acq_tpx3_get_binned_hitcounters_count(vexo_acq_t* acq,
                                                        unsigned long long* hitcounters_count_);
VEXO_API int vexo_acq_tpx3_get_binned_hitcounters(vexo_acq_t* acq, uint64_t** hitcounters_ptr_);
VEXO_API int vexo_acq_tpx3_get_binned_itots_count(vexo_acq_t* acq, unsigned long long* itots_count_);
VEXO_API int vexo_acq_tpx3_get_binned_itots(vexo_acq_t* acq, uint64_t** itots_ptr_);

VEXO_EXTERN_C_END

#endif /* VEXO_ACQUISITION_TPX3_H */

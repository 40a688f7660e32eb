# vexo/acquisition.h, vexo/acquisition_tpx3.h, vexo/acquisition_tpx.h, vexo/acquisition_metadata.h
from libc.stdint cimport uint32_t, uint64_t
from vexosdk.capi.device_context cimport vexo_ctx_t
from vexosdk.capi.handles cimport vexo_acq_t

cdef extern from "vexo/acquisition.h" nogil:
    ctypedef void (*vexo_acq_data_func)(vexo_acq_t* acq, void* user_data)
    int vexo_acq_ch_count(vexo_ctx_t* ctx, int* count_)
    int vexo_acq_ch_id(vexo_ctx_t* ctx, int index, const char** acq_ch_)
    int vexo_acq_set_data_callback(vexo_ctx_t* ctx, const char* acq_ch_, vexo_acq_data_func func,
                                   void* user_data)
    int vexo_acq_begin(vexo_ctx_t* ctx, const char* acq_ch_)
    int vexo_acq_end(vexo_ctx_t* ctx, const char* acq_ch_)
    int vexo_acq_abort(vexo_ctx_t* ctx, const char* acq_ch_)
    int vexo_acq_raw_get_data(vexo_acq_t* acq, void* raw_data_ptr_, unsigned long long* byte_count_)

cdef extern from "vexo/acquisition_tpx3.h" nogil:
    ctypedef struct toa_tot_struct:
        uint32_t address
        uint32_t tot
        uint64_t toa
    ctypedef struct itot_event_struct:
        uint32_t address
        uint32_t itot
        uint64_t event
    ctypedef struct binned_dd_toa_tot_struct:
        uint32_t address
        uint32_t count
        uint32_t itot
    int vexo_acq_tpx3_get_packet_count(vexo_acq_t* acq, unsigned long long* packet_count_)
    int vexo_acq_tpx3_get_packets(vexo_acq_t* acq, void* packet_ptr_)
    int vexo_acq_tpx3_get_vec_length(vexo_acq_t* acq, unsigned long long* vector_length_)
    int vexo_acq_tpx3_get_pixel_address_vec(vexo_acq_t* acq, void* pixel_address_vec_ptr_)
    int vexo_acq_tpx3_get_toa_vec(vexo_acq_t* acq, void* toa_vec_ptr_)
    int vexo_acq_tpx3_get_tot_vec(vexo_acq_t* acq, void* tot_vec_ptr_)
    int vexo_acq_tpx3_get_itot_vec(vexo_acq_t* acq, void* itot_vec_ptr_)
    int vexo_acq_tpx3_get_event_vec(vexo_acq_t* acq, void* event_vec_ptr_)
    int vexo_acq_tpx3_get_binned_hitcounters_count(vexo_acq_t* acq,
                                                   unsigned long long* hitcounters_count_)
    int vexo_acq_tpx3_get_binned_hitcounters(vexo_acq_t* acq, uint64_t** hitcounters_ptr_)
    int vexo_acq_tpx3_get_binned_itots_count(vexo_acq_t* acq, unsigned long long* itots_count_)
    int vexo_acq_tpx3_get_binned_itots(vexo_acq_t* acq, uint64_t** itots_ptr_)

cdef extern from "vexo/acquisition_tpx.h" nogil:
    int vexo_acq_tpx_get_frame_count(vexo_acq_t* acq, unsigned long long* frame_count_)
    int vexo_acq_tpx_get_frames(vexo_acq_t* acq, void* frame_ptr_)

cdef extern from "vexo/acquisition_metadata.h" nogil:
    ctypedef struct binning_metadata_struct:
        uint32_t offset
        uint32_t packet_count
    int vexo_acq_meta_get_shutter_rising_time_ticks(vexo_acq_t* acq, unsigned long long* ticks_)
    int vexo_acq_meta_get_bin_descriptors(vexo_acq_t* acq, void* bin_descr_ptr_)
    int vexo_acq_meta_get_bin_descriptor_count(vexo_acq_t* acq,
                                               unsigned long long* bin_descr_count_)
    int vexo_acq_meta_get_tdc_toas(vexo_acq_t* acq, int tdc, const uint64_t** tdc_toas_)
    int vexo_acq_meta_get_tdc_toas_count(vexo_acq_t* acq, int tdc, uint64_t* tdc_toas_count_)

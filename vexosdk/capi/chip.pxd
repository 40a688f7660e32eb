# vexo/chip.h, vexo/chip_dac.h, vexo/chip_sensedac.h, vexo/chip_mode.h, vexo/threshold.h
from libc.stdint cimport uint32_t, uint64_t
from vexosdk.capi.device_context cimport vexo_ctx_t

cdef extern from "vexo/chip.h" nogil:
    ctypedef enum vexo_chip_polarity_t:
        positive_polarity
        negative_polarity
    int vexo_chip_refresh(vexo_ctx_t* ctx)
    int vexo_chip_count(vexo_ctx_t* ctx, int* count_)
    int vexo_chip_id(vexo_ctx_t* ctx, int index, const char** chip_id_)
    int vexo_chip_get_polarity(vexo_ctx_t* ctx, int chip, vexo_chip_polarity_t* polarity_)
    int vexo_chip_set_polarity(vexo_ctx_t* ctx, int chip, vexo_chip_polarity_t polarity)

cdef extern from "vexo/chip_dac.h" nogil:
    int vexo_chip_dac_count(vexo_ctx_t* ctx, int* count_)
    int vexo_chip_dac_name(vexo_ctx_t* ctx, int index, const char** dac_)
    int vexo_chip_dac_value_get(vexo_ctx_t* ctx, const char* dac_, int* value_)
    int vexo_chip_dac_value_set(vexo_ctx_t* ctx, const char* dac_, int value)
    int vexo_chip_dac_limits(vexo_ctx_t* ctx, const char* dac_, int* min_, int* max_)

cdef extern from "vexo/chip_sensedac.h" nogil:
    int vexo_chip_sense_dac_count(vexo_ctx_t* ctx, int* count_)
    int vexo_chip_sense_dac_name(vexo_ctx_t* ctx, int index, const char** sense_dac_)
    int vexo_chip_sense_dac_sel(vexo_ctx_t* ctx, const char* sense_dac_)

cdef extern from "vexo/chip_mode.h" nogil:
    ctypedef struct scan_params:
        uint32_t width_
        uint32_t height_
        uint64_t dwell_time_
    int vexo_chip_mode_count(vexo_ctx_t* ctx, int* count_)
    int vexo_chip_mode_id(vexo_ctx_t* ctx, int index, const char** mode_)
    int vexo_chip_mode_select(vexo_ctx_t* ctx, const char* mode_)
    int vexo_chip_mode_select_ex(vexo_ctx_t* ctx, const char* mode_, void* params_)

cdef extern from "vexo/threshold.h" nogil:
    int vexo_chip_threshold_count(vexo_ctx_t* ctx, int* count_)
    int vexo_chip_threshold_id(vexo_ctx_t* ctx, int index, const char** thl_id_)
    int vexo_chip_threshold_is_calibrated(vexo_ctx_t* ctx, const char* thl_id_, int* calibrated_)
    int vexo_chip_threshold_get(vexo_ctx_t* ctx, const char* thl_id_, float* electron_volts_)
    int vexo_chip_threshold_set(vexo_ctx_t* ctx, const char* thl_id_, float value)
    int vexo_chip_threshold_range(vexo_ctx_t* ctx, const char* thl_id_, float* min_, float* max_,
                                  float* noise_)
    int vexo_chip_threshold_raw_get(vexo_ctx_t* ctx, const char* thl_id_, int* value_)
    int vexo_chip_threshold_raw_set(vexo_ctx_t* ctx, const char* thl_id_, int value)
    int vexo_chip_threshold_raw_range(vexo_ctx_t* ctx, const char* thl_id_, int* min_, int* max_)

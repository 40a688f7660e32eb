# vexo/flash.h
from libc.stdint cimport uint32_t
from vexosdk.capi.device_context cimport vexo_ctx_t

cdef extern from "vexo/flash.h" nogil:
    int vexo_flash_count(vexo_ctx_t* ctx, int* count_)
    int vexo_flash_id(vexo_ctx_t* ctx, int index, const char** flash_id_)
    int vexo_flash_part_nr(vexo_ctx_t* ctx, const char* flash_id_, const char** order_part_nr_)
    int vexo_flash_regions(vexo_ctx_t* ctx, const char* flash_id_, int* region_count_)
    int vexo_flash_sector_count(vexo_ctx_t* ctx, const char* flash_id_, int region,
                                int* sector_count_)
    int vexo_flash_sector_size(vexo_ctx_t* ctx, const char* flash_id_, int region,
                               int* sector_size_)
    int vexo_flash_sector_address_range(vexo_ctx_t* ctx, const char* flash_id_, int sector,
                                        uint32_t* starting_address_, uint32_t* ending_address_)
    int vexo_flash_read(vexo_ctx_t* ctx, const char* flash_id_, uint32_t address,
                        void* data_ptr_, size_t* data_length_)
    int vexo_flash_program(vexo_ctx_t* ctx, const char* flash_id_, uint32_t address,
                           const void* data_ptr_, size_t* data_length_)

/* Non-volatile memories of the detector: layout, read and program. */
#ifndef VEXO_FLASH_H
#define VEXO_FLASH_H

#include <stddef.h>
#include <stdint.h>

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

VEXO_API int vexo_flash_count(vexo_ctx_t* ctx, int* count_);
VEXO_API int vexo_flash_id(vexo_ctx_t* ctx, int index, const char** flash_id_);
VEXO_API int vexo_flash_part_nr(vexo_ctx_t* ctx, const char* flash_id_, const char** order_part_nr_);
VEXO_API int vexo_flash_regions(vexo_ctx_t* ctx, const char* flash_id_, int* region_count_);
VEXO_API int vexo_flash_sector_count(vexo_ctx_t* ctx, const char* flash_id_, int region,
                                     int* sector_count_);
VEXO_API int vexo_flash_sector_size(vexo_ctx_t* ctx, const char* flash_id_, int region,
                                    int* sector_size_);
/* `sector` counts the sectors of all regions in order; the range is inclusive. */
VEXO_API int vexo_flash_sector_address_range(vexo_ctx_t* ctx, const char* flash_id_, int sector,
                                             uint32_t* starting_address_, uint32_t* ending_address_);
/* *data_length_ is the byte count to transfer on entry and the count transferred on return. */
VEXO_API int vexo_flash_read(vexo_ctx_t* ctx, const char* flash_id_, uint32_t address, void* data_ptr_,
                             size_t* data_length_);
VEXO_API int vexo_flash_program(vexo_ctx_t* ctx, const char* flash_id_, uint32_t address,
                                const void* data_ptr_, size_t* data_length_);

VEXO_EXTERN_C_END

#endif /* VEXO_FLASH_H */

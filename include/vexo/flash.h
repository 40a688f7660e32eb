/**
 * @file vexo/flash.h
 * @brief The detector's non-volatile memories: layout, read and program.
 */
#ifndef VEXO_FLASH_H
#define VEXO_FLASH_H

#include <stddef.h>
#include <stdint.h>

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

/**
 * @defgroup vexo_flash Memories
 * @brief Listing the detector's non-volatile memories (SPI flash, I2C EEPROM and its security
 *        register), their sector layout, and reading and programming them.
 *
 * A memory's sectors are grouped into regions, each a run of sectors of one size; sectors are
 * numbered across all regions in address order, addresses are byte addresses in the memory.
 * Every call looks the memory up anew and keeps nothing between calls. A range or alignment
 * that the memory does not accept is refused with -3 before anything is transferred. Without
 * an opened device every function returns -2 "Context is not valid"; a failed device request
 * gives -1.
 * @{
 */

/**
 * @brief Number of memories of the opened detector.
 *
 * @param ctx The context.
 * @param[out] count_ Receives the count.
 * @return 0 on success; -5 when @p ctx or @p count_ is null; -2 "Context is not valid" without
 *         an opened device.
 */
VEXO_API int vexo_flash_count(vexo_ctx_t* ctx, int* count_);

/**
 * @brief Id of the memory at an index.
 *
 * @param ctx The context.
 * @param index From 0 to vexo_flash_count() - 1.
 * @param[out] flash_id_ Receives a NUL-terminated id owned by the library, valid until the
 *             device is closed.
 * @return 0 on success; -3 when @p index is out of range ("Flash index out of range"); -5 when
 *         @p ctx or @p flash_id_ is null; -2 "Context is not valid" without an opened device.
 */
VEXO_API int vexo_flash_id(vexo_ctx_t* ctx, int index, const char** flash_id_);

/**
 * @brief Ordering part number of a memory chip.
 *
 * @param ctx The context.
 * @param flash_id_ The memory's id.
 * @param[out] order_part_nr_ Receives a NUL-terminated text owned by the library, valid until
 *             the device is closed.
 * @return 0 on success; -3 "Unexpected flash id" when the id is not listed (-1 "invalid flash
 *         memory id" on device type 8); -5 when @p ctx, @p flash_id_ or @p order_part_nr_ is
 *         null; -2 "Context is not valid" without an opened device.
 */
VEXO_API int vexo_flash_part_nr(vexo_ctx_t* ctx, const char* flash_id_, const char** order_part_nr_);

/**
 * @brief Number of regions of a memory.
 *
 * @param ctx The context.
 * @param flash_id_ The memory's id.
 * @param[out] region_count_ Receives the count.
 * @return 0 on success; -3 when the id is not listed (-1 on device type 8); -5 when @p ctx,
 *         @p flash_id_ or @p region_count_ is null; -2 "Context is not valid" without an
 *         opened device; -1 when the layout cannot be read from the device.
 */
VEXO_API int vexo_flash_regions(vexo_ctx_t* ctx, const char* flash_id_, int* region_count_);

/**
 * @brief Number of sectors of one region of a memory.
 *
 * @param ctx The context.
 * @param flash_id_ The memory's id.
 * @param region From 0 to vexo_flash_regions() - 1.
 * @param[out] sector_count_ Receives the count.
 * @return 0 on success; -3 when the id is not listed or @p region is out of range; -5 when
 *         @p ctx, @p flash_id_ or @p sector_count_ is null; -2 "Context is not valid" without
 *         an opened device; -1 when the layout cannot be read from the device.
 */
VEXO_API int vexo_flash_sector_count(vexo_ctx_t* ctx, const char* flash_id_, int region,
                                     int* sector_count_);

/**
 * @brief Size of the sectors of one region of a memory.
 *
 * @param ctx The context.
 * @param flash_id_ The memory's id.
 * @param region From 0 to vexo_flash_regions() - 1.
 * @param[out] sector_size_ Receives the size of each of the region's sectors, in bytes.
 * @return 0 on success; -3 when the id is not listed or @p region is out of range; -5 when
 *         @p ctx, @p flash_id_ or @p sector_size_ is null; -2 "Context is not valid" without
 *         an opened device; -1 when the layout cannot be read from the device.
 */
VEXO_API int vexo_flash_sector_size(vexo_ctx_t* ctx, const char* flash_id_, int region,
                                    int* sector_size_);

/**
 * @brief First and last byte address of a sector of a memory.
 *
 * @param ctx The context.
 * @param flash_id_ The memory's id.
 * @param sector The sector, numbered across all regions in address order from 0.
 * @param[out] starting_address_ Receives the sector's first address.
 * @param[out] ending_address_ Receives the sector's last address (inclusive).
 * @return 0 on success; -3 when the id is not listed or @p sector is out of range (-1 "sector
 *         number is invalid" on some memories); -5 when @p ctx, @p flash_id_,
 *         @p starting_address_ or @p ending_address_ is null (in that order); -2 "Context is
 *         not valid" without an opened device; -1 when the layout cannot be read.
 */
VEXO_API int vexo_flash_sector_address_range(vexo_ctx_t* ctx, const char* flash_id_, int sector,
                                             uint32_t* starting_address_, uint32_t* ending_address_);

/**
 * @brief Reads bytes from a memory.
 *
 * @param ctx The context.
 * @param flash_id_ The memory's id.
 * @param address The first byte address to read.
 * @param[out] data_ptr_ The caller's buffer of at least @p *data_length_ bytes; written during
 *             the call only. After a failure it may hold part of the data.
 * @param[in,out] data_length_ On entry the number of bytes to read; on success it receives the
 *             number read. It keeps its value after a failure.
 * @return 0 on success; -3 when the id is not listed or the range lies beyond the memory; -5
 *         when @p ctx, @p flash_id_, @p data_ptr_ or @p data_length_ is null (in that order);
 *         -2 "Context is not valid" without an opened device; -1 when a transfer fails.
 */
VEXO_API int vexo_flash_read(vexo_ctx_t* ctx, const char* flash_id_, uint32_t address, void* data_ptr_,
                             size_t* data_length_);

/**
 * @brief Programs bytes into a memory.
 *
 * A flash memory erases the sector before programming it: @p address must be the start of a
 * sector and the length at most that sector's size. The EEPROM is programmed in 128-byte
 * pages: @p address must be a multiple of 128. The security register's read-only half cannot
 * be written.
 *
 * @param ctx The context.
 * @param flash_id_ The memory's id.
 * @param address The first byte address to program.
 * @param data_ptr_ The bytes to program, at least @p *data_length_ of them; read during the
 *        call only.
 * @param[in,out] data_length_ On entry the number of bytes to program; on success it receives
 *             the number programmed. It keeps its value after a failure.
 * @return 0 on success; -3 when the id is not listed, or the range or its alignment is not
 *         accepted: nothing is transferred then; -5 when @p ctx, @p flash_id_, @p data_ptr_ or
 *         @p data_length_ is null (in that order); -2 "Context is not valid" without an opened
 *         device; -1 when a transfer fails or the memory reports an erase or program error:
 *         the parts before the failure stay programmed.
 */
VEXO_API int vexo_flash_program(vexo_ctx_t* ctx, const char* flash_id_, uint32_t address,
                                const void* data_ptr_, size_t* data_length_);

/** @} */

VEXO_EXTERN_C_END

#endif /* VEXO_FLASH_H */

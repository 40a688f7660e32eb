/**
 * @file vexo/axi.h
 * @brief 32-bit registers on the FPGA's AXI bus.
 */
#ifndef VEXO_AXI_H
#define VEXO_AXI_H

#include <stdint.h>

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

/**
 * @defgroup vexo_axi AXI registers
 * @brief Reading and writing 32-bit registers on the FPGA's AXI bus.
 *
 * Every device type offers this family. These two functions return, unlike the others, 100
 * plus the bus response when the transfer completes: 100 (OKAY) is success, 101 EXOKAY, 102
 * SLVERR and 103 DECERR are answers of the bus. A result of 100 to 103 leaves the last-error
 * text empty, since the transfer itself succeeded. A negative result is a code of
 * @ref vexo_codes.
 * @{
 */

/**
 * @brief Reads a 32-bit register.
 *
 * @param ctx The context.
 * @param address The register's address on the bus.
 * @param[out] data_ Receives the register's value; written only when the result is 100.
 * @return 100 on success; 102 (SLVERR) or 103 (DECERR) when the bus refuses the read: @p data_
 *         is left unchanged; -1 when the bus answers EXOKAY, which carries no value (the text
 *         names the address), or a response above 3 (the text is then empty), or when the
 *         transfer fails; -5 when @p ctx or @p data_ is null; -2 "Context is not valid" without
 *         an opened device.
 */
VEXO_API int vexo_axi_read(vexo_ctx_t* ctx, uint32_t address, uint32_t* data_);

/**
 * @brief Writes a 32-bit register.
 *
 * @param ctx The context.
 * @param address The register's address on the bus.
 * @param value The value to write.
 * @return 100 (OKAY) or 101 (EXOKAY) when the bus took the write; 102 (SLVERR) or 103
 *         (DECERR) when it refused it; -1 when the bus answers with a response above 3 (the
 *         text is then empty) or the transfer fails; -5 when @p ctx is null; -2 "Context is not
 *         valid" without an opened device.
 */
VEXO_API int vexo_axi_write(vexo_ctx_t* ctx, uint32_t address, uint32_t value);

/** @} */

VEXO_EXTERN_C_END

#endif /* VEXO_AXI_H */

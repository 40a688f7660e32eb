/* 32-bit registers on the FPGA's AXI bus. */
#ifndef VEXO_AXI_H
#define VEXO_AXI_H

#include <stdint.h>

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

/* Both return 100 plus the bus response (100 OKAY, 101 EXOKAY, 102 SLVERR, 103 DECERR) when
 * the transfer completes, otherwise a negative code. Only 100 is success. */
VEXO_API int vexo_axi_read(vexo_ctx_t* ctx, uint32_t address, uint32_t* data_);
VEXO_API int vexo_axi_write(vexo_ctx_t* ctx, uint32_t address, uint32_t value);

VEXO_EXTERN_C_END

#endif /* VEXO_AXI_H */

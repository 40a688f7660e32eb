/* The DAC routed to the chip's analogue sense output. */
#ifndef VEXO_CHIP_SENSEDAC_H
#define VEXO_CHIP_SENSEDAC_H

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

VEXO_API int vexo_chip_sense_dac_count(vexo_ctx_t* ctx, int* count_);
VEXO_API int vexo_chip_sense_dac_name(vexo_ctx_t* ctx, int index, const char** sense_dac_);
VEXO_API int vexo_chip_sense_dac_sel(vexo_ctx_t* ctx, const char* sense_dac_);

VEXO_EXTERN_C_END

#endif /* VEXO_CHIP_SENSEDAC_H */

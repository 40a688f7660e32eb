/* DACs of the chips. */
#ifndef VEXO_CHIP_DAC_H
#define VEXO_CHIP_DAC_H

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

VEXO_API int vexo_chip_dac_count(vexo_ctx_t* ctx, int* count_);
VEXO_API int vexo_chip_dac_name(vexo_ctx_t* ctx, int index, const char** dac_);
VEXO_API int vexo_chip_dac_value_get(vexo_ctx_t* ctx, const char* dac_, int* value_);
VEXO_API int vexo_chip_dac_value_set(vexo_ctx_t* ctx, const char* dac_, int value);
VEXO_API int vexo_chip_dac_limits(vexo_ctx_t* ctx, const char* dac_, int* min_, int* max_);

VEXO_EXTERN_C_END

#endif /* VEXO_CHIP_DAC_H */

/* Chips of the opened detector and its input polarity. */
#ifndef VEXO_CHIP_H
#define VEXO_CHIP_H

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

/* Stored as an unsigned 32-bit value. */
typedef enum vexo_chip_polarity {
    positive_polarity = 0u,
    negative_polarity = 1u
} vexo_chip_polarity_t;

/* Re-detects the chips; invalidates chip, DAC, sense-DAC and threshold names handed out. */
VEXO_API int vexo_chip_refresh(vexo_ctx_t* ctx);
VEXO_API int vexo_chip_count(vexo_ctx_t* ctx, int* count_);
VEXO_API int vexo_chip_id(vexo_ctx_t* ctx, int index, const char** chip_id_);
/* The polarity belongs to the whole detector; `chip` is not used. */
VEXO_API int vexo_chip_get_polarity(vexo_ctx_t* ctx, int chip, vexo_chip_polarity_t* polarity_);
VEXO_API int vexo_chip_set_polarity(vexo_ctx_t* ctx, int chip, vexo_chip_polarity_t polarity);

VEXO_EXTERN_C_END

#endif /* VEXO_CHIP_H */

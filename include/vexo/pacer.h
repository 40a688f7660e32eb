/* External synchronisation options. */
#ifndef VEXO_PACER_H
#define VEXO_PACER_H

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

VEXO_API int vexo_pacer_option_count(vexo_ctx_t* ctx, int* count_);
VEXO_API int vexo_pacer_option_id(vexo_ctx_t* ctx, int index, const char** pacer_opt_);
VEXO_API int vexo_pacer_option_select(vexo_ctx_t* ctx, const char* pacer_opt_);

VEXO_EXTERN_C_END

#endif /* VEXO_PACER_H */

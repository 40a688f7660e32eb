/* Version texts of the device's programmable parts. */
#ifndef VEXO_BUILDREV_H
#define VEXO_BUILDREV_H

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

VEXO_API int vexo_build_rev_count(vexo_ctx_t* ctx, int* count_);
VEXO_API int vexo_build_rev_id(vexo_ctx_t* ctx, int index, const char** buildrev_id_);
VEXO_API int vexo_build_rev_string(vexo_ctx_t* ctx, const char* buildrev_id_,
                                   const char** buildrev_string_);

VEXO_EXTERN_C_END

#endif /* VEXO_BUILDREV_H */

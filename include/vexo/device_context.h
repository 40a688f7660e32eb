/* The context handle: one per detector connection. */
#ifndef VEXO_DEVICE_CONTEXT_H
#define VEXO_DEVICE_CONTEXT_H

#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

typedef struct VexoContext vexo_ctx_t;

/* Creates a context without a device; null when memory is exhausted. */
VEXO_API vexo_ctx_t* vexo_ctx_new(void);
/* Destroys the context with its device, callback tables and logger; -5 for null, else 0. */
VEXO_API int vexo_ctx_delete(vexo_ctx_t* ctx);
/* The text of the last failure on ctx ("" after a success); reading does not clear it. */
VEXO_API int vexo_ctx_get_last_error(vexo_ctx_t* ctx, const char** message_);

VEXO_EXTERN_C_END

#endif /* VEXO_DEVICE_CONTEXT_H */

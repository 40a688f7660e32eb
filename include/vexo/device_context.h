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
/* The text of the last failure on ctx ("" after a success); reading does not clear it. The
 * text stays valid for the calling thread until its next call on ctx. */
VEXO_API int vexo_ctx_get_last_error(vexo_ctx_t* ctx, const char** message_);

/* Opens the detector named by a locator, "usb:sn:<serial>" or "usb:ix:<position>". After a
 * failed open the context keeps the half-opened connection until vexo_dev_close. */
VEXO_API int vexo_dev_open(vexo_ctx_t* ctx, const char* device_locator_);
/* Closes the device and releases the connection; -2 when there is none. */
VEXO_API int vexo_dev_close(vexo_ctx_t* ctx);
/* Writes 1 when the attached connection reports an open device, else 0. */
VEXO_API int vexo_dev_is_opened(vexo_ctx_t* ctx, int* opened_);

VEXO_EXTERN_C_END

#endif /* VEXO_DEVICE_CONTEXT_H */

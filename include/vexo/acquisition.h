/* Acquisition control on the context and the data callback with its raw buffer. */
#ifndef VEXO_ACQUISITION_H
#define VEXO_ACQUISITION_H

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

typedef struct VexoAcquisition vexo_acq_t;

/* Called once per data delivery on a library thread; `acq` and every address read through
 * it are valid only until the function returns. */
typedef void (*vexo_acq_data_func)(vexo_acq_t* acq, void* user_data);

VEXO_API int vexo_acq_ch_count(vexo_ctx_t* ctx, int* count_);
VEXO_API int vexo_acq_ch_id(vexo_ctx_t* ctx, int index, const char** acq_ch_);
/* A null function removes the channel's registration (-3 when there is none). Works without
 * an opened device; a running acquisition keeps the function it began with. */
VEXO_API int vexo_acq_set_data_callback(vexo_ctx_t* ctx, const char* acq_ch_, vexo_acq_data_func func,
                                        void* user_data);
VEXO_API int vexo_acq_begin(vexo_ctx_t* ctx, const char* acq_ch_);
VEXO_API int vexo_acq_end(vexo_ctx_t* ctx, const char* acq_ch_);
VEXO_API int vexo_acq_abort(vexo_ctx_t* ctx, const char* acq_ch_);

VEXO_API int vexo_acq_get_last_error(vexo_acq_t* acq, const char** message_);
/* raw_data_ptr_ is the address of a `const void*`. */
VEXO_API int vexo_acq_raw_get_data(vexo_acq_t* acq, void* raw_data_ptr_,
                                   unsigned long long* byte_count_);

VEXO_EXTERN_C_END

#endif /* VEXO_ACQUISITION_H */

/* Timepix frames of one delivery (65536 16-bit counters per frame). */
#ifndef VEXO_ACQUISITION_TPX_H
#define VEXO_ACQUISITION_TPX_H

#include "vexo/acquisition.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

VEXO_API int vexo_acq_tpx_get_frame_count(vexo_acq_t* acq, unsigned long long* frame_count_);
/* frame_ptr_ is the address of a `const uint16_t*`. */
VEXO_API int vexo_acq_tpx_get_frames(vexo_acq_t* acq, void* frame_ptr_);

VEXO_EXTERN_C_END

#endif /* VEXO_ACQUISITION_TPX_H */

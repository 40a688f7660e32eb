/* Boards of the detector and their power. */
#ifndef VEXO_BOARD_H
#define VEXO_BOARD_H

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

VEXO_API int vexo_board_count(vexo_ctx_t* ctx, int* count_);
VEXO_API int vexo_board_id(vexo_ctx_t* ctx, int index, const char** board_id_);
VEXO_API int vexo_board_power_on(vexo_ctx_t* ctx, const char* board_id_);
VEXO_API int vexo_board_power_off(vexo_ctx_t* ctx, const char* board_id_);
VEXO_API int vexo_board_is_powered(vexo_ctx_t* ctx, const char* board_id_, int* powered_);

VEXO_EXTERN_C_END

#endif /* VEXO_BOARD_H */

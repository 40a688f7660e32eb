# vexo/board.h
from vexosdk.capi.device_context cimport vexo_ctx_t

cdef extern from "vexo/board.h" nogil:
    int vexo_board_count(vexo_ctx_t* ctx, int* count_)
    int vexo_board_id(vexo_ctx_t* ctx, int index, const char** board_id_)
    int vexo_board_power_on(vexo_ctx_t* ctx, const char* board_id_)
    int vexo_board_power_off(vexo_ctx_t* ctx, const char* board_id_)
    int vexo_board_is_powered(vexo_ctx_t* ctx, const char* board_id_, int* powered_)

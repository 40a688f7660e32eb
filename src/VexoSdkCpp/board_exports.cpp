// The board exports (contract: vexo/board.h).
#include <string_view>

#include "vexo/board.h"
#include "vexo_sdkcpp/call_frame.hpp"
#include "vexo_sdkcpp/hardware.hpp"

using vexo_sdkcpp::IBoardManager;

extern "C" {

// The braced list names the pointers the frame has to test before the lambda runs, so the lambda
// dereferences count_ without a test of its own.
VEXO_API int vexo_board_count(vexo_ctx_t* ctx, int* count_) {
    return vexo::CallService<IBoardManager>(ctx, __func__, {VEXO_ARG(count_)}, [&](IBoardManager& boards) {
        // The count is taken into a local first, so when the manager throws, *count_ keeps the
        // value the caller had there.
        const int count = boards.GetBoardCount();
        *count_ = count;
    });
}

VEXO_API int vexo_board_id(vexo_ctx_t* ctx, int index, const char** board_id_) {
    return vexo::CallService<IBoardManager>(ctx, __func__, {VEXO_ARG(board_id_)}, [&](IBoardManager& boards) {
        // Only the start of the text crosses the C boundary and the length is dropped, so the
        // manager's text has to end in a null character and outlive this call. The index is passed
        // on as given; its range is the manager's to judge.
        const std::string_view id = boards.GetBoardId(index);
        *board_id_ = id.data();
    });
}

VEXO_API int vexo_board_power_on(vexo_ctx_t* ctx, const char* board_id_) {
    return vexo::CallService<IBoardManager>(ctx, __func__, {VEXO_ARG(board_id_)},
                                            [&](IBoardManager& boards) { boards.BoardPowerOn(board_id_); });
}

VEXO_API int vexo_board_power_off(vexo_ctx_t* ctx, const char* board_id_) {
    return vexo::CallService<IBoardManager>(ctx, __func__, {VEXO_ARG(board_id_)},
                                            [&](IBoardManager& boards) { boards.BoardPowerOff(board_id_); });
}

VEXO_API int vexo_board_is_powered(vexo_ctx_t* ctx, const char* board_id_, int* powered_) {
    return vexo::CallService<IBoardManager>(ctx, __func__, {VEXO_ARG(board_id_), VEXO_ARG(powered_)},
                                            [&](IBoardManager& boards) {
                                                // C callers get exactly 1 or 0, written only once
                                                // the manager has answered.
                                                const bool powered = boards.IsBoardPowered(board_id_);
                                                *powered_ = powered ? 1 : 0;
                                            });
}

}  // extern "C"

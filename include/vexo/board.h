/**
 * @file vexo/board.h
 * @brief The detector's boards and their power.
 */
#ifndef VEXO_BOARD_H
#define VEXO_BOARD_H

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

/**
 * @defgroup vexo_board Boards and power
 * @brief Listing the detector's boards and switching their power.
 *
 * Every device type offers this family. Board ids are matched exactly. Without an opened
 * device every function returns -2 "Context is not valid"; a failed device request gives -1.
 * @{
 */

/**
 * @brief Number of boards of the opened detector.
 *
 * @param ctx The context.
 * @param[out] count_ Receives the count.
 * @return 0 on success; -5 when @p ctx or @p count_ is null; -2 "Context is not valid" without
 *         an opened device.
 */
VEXO_API int vexo_board_count(vexo_ctx_t* ctx, int* count_);

/**
 * @brief Id of the board at an index.
 *
 * @param ctx The context.
 * @param index From 0 to vexo_board_count() - 1.
 * @param[out] board_id_ Receives a NUL-terminated id owned by the library, valid until the
 *             device is closed.
 * @return 0 on success; -3 "Board id out of range"; -5 when @p ctx or @p board_id_ is null;
 *         -2 "Context is not valid" without an opened device.
 */
VEXO_API int vexo_board_id(vexo_ctx_t* ctx, int index, const char** board_id_);

/**
 * @brief Switches a board's power on.
 *
 * @param ctx The context.
 * @param board_id_ The board's id.
 * @return 0 on success; -3 when the id is not listed ("Board id out of range", or "Board id is
 *         invalid"); -5 when @p ctx or @p board_id_ is null; -2 "Context is not valid" without
 *         an opened device; -1 when a device request fails.
 */
VEXO_API int vexo_board_power_on(vexo_ctx_t* ctx, const char* board_id_);

/**
 * @brief Switches a board's power off.
 *
 * @param ctx The context.
 * @param board_id_ The board's id.
 * @return 0 on success; -3 "Board id out of range" when the id is not listed; -5 when @p ctx
 *         or @p board_id_ is null; -2 "Context is not valid" without an opened device; -1 when
 *         a device request fails.
 */
VEXO_API int vexo_board_power_off(vexo_ctx_t* ctx, const char* board_id_);

/**
 * @brief Tells whether a board is powered.
 *
 * @param ctx The context.
 * @param board_id_ The board's id.
 * @param[out] powered_ Receives 1 when the board is powered, else 0.
 * @return 0 on success; -3 "Board id out of range" when the id is not listed; -5 when @p ctx,
 *         @p board_id_ or @p powered_ is null (in that order, before anything is sent); -2
 *         "Context is not valid" without an opened device; -1 when a device request fails.
 */
VEXO_API int vexo_board_is_powered(vexo_ctx_t* ctx, const char* board_id_, int* powered_);

/** @} */

VEXO_EXTERN_C_END

#endif /* VEXO_BOARD_H */

/**
 * @file vexo/buildrev.h
 * @brief Version texts of the detector's programmable parts.
 */
#ifndef VEXO_BUILDREV_H
#define VEXO_BUILDREV_H

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

/**
 * @defgroup vexo_buildrev Build revisions
 * @brief The version texts of the detector's programmable parts (the USB controller's
 *        firmware, the FPGA designs).
 *
 * Ids and texts stay valid until the device is closed. Without an opened device every
 * function returns -2 "Context is not valid"; a failed device request gives -1.
 * @{
 */

/**
 * @brief Number of build revisions the opened detector reports.
 *
 * @param ctx The context.
 * @param[out] count_ Receives the count.
 * @return 0 on success; -5 when @p ctx or @p count_ is null; -2 "Context is not valid" without
 *         an opened device.
 */
VEXO_API int vexo_build_rev_count(vexo_ctx_t* ctx, int* count_);

/**
 * @brief Id of the build revision at an index: which part it describes.
 *
 * @param ctx The context.
 * @param index From 0 to vexo_build_rev_count() - 1.
 * @param[out] buildrev_id_ Receives a NUL-terminated id owned by the library, valid until the
 *             device is closed.
 * @return 0 on success; -3 "BUILD rev index is out of range"; -5 when @p ctx or
 *         @p buildrev_id_ is null; -2 "Context is not valid" without an opened device.
 */
VEXO_API int vexo_build_rev_id(vexo_ctx_t* ctx, int index, const char** buildrev_id_);

/**
 * @brief The version text of one part.
 *
 * @param ctx The context.
 * @param buildrev_id_ The build revision's id.
 * @param[out] buildrev_string_ Receives a NUL-terminated text owned by the library, valid
 *             until the device is closed.
 * @return 0 on success; -3 "BUILD rev id is out of range" when the id is not listed; -5 when
 *         @p ctx, @p buildrev_id_ or @p buildrev_string_ is null (in that order); -2 "Context
 *         is not valid" without an opened device; -1 when a device request fails.
 */
VEXO_API int vexo_build_rev_string(vexo_ctx_t* ctx, const char* buildrev_id_,
                                   const char** buildrev_string_);

/** @} */

VEXO_EXTERN_C_END

#endif /* VEXO_BUILDREV_H */

/**
 * @file vexo/pacer.h
 * @brief External synchronisation options.
 */
#ifndef VEXO_PACER_H
#define VEXO_PACER_H

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

/**
 * @defgroup vexo_pacer External synchronisation
 * @brief Choosing how the detector's clock and triggers are routed to and from other
 *        equipment.
 *
 * Offered by the first board family from board revision 3.00 on only; on any other device
 * type every function returns -2 "Cannot query interface". Option ids are matched exactly.
 * Without an opened device every function returns -2 "Context is not valid"; a failed device
 * request gives -1.
 * @{
 */

/**
 * @brief Number of external-synchronisation options of the opened detector.
 *
 * @param ctx The context.
 * @param[out] count_ Receives the count.
 * @return 0 on success; -5 when @p ctx or @p count_ is null; -2 "Context is not valid" without
 *         an opened device, or "Cannot query interface" when the device offers no options.
 */
VEXO_API int vexo_pacer_option_count(vexo_ctx_t* ctx, int* count_);

/**
 * @brief Id of the external-synchronisation option at an index.
 *
 * @param ctx The context.
 * @param index From 0 to vexo_pacer_option_count() - 1.
 * @param[out] pacer_opt_ Receives a NUL-terminated id owned by the library, valid until the
 *             device is closed.
 * @return 0 on success; -3 "External sync option out of range"; -5 when @p ctx or
 *         @p pacer_opt_ is null; -2 "Context is not valid" or "Cannot query interface".
 */
VEXO_API int vexo_pacer_option_id(vexo_ctx_t* ctx, int index, const char** pacer_opt_);

/**
 * @brief Selects an external-synchronisation option.
 *
 * @param ctx The context.
 * @param pacer_opt_ The option's id (see vexo_pacer_option_id()).
 * @return 0 on success; -3 "External sync option out of range" when the device does not offer
 *         the option; -1 "Clock cannot be changed when detector is powered" for a clock-input
 *         option while the detector is powered; -5 when @p ctx or @p pacer_opt_ is null; -2
 *         "Context is not valid" or "Cannot query interface"; -1 when a device request fails.
 */
VEXO_API int vexo_pacer_option_select(vexo_ctx_t* ctx, const char* pacer_opt_);

/** @} */

VEXO_EXTERN_C_END

#endif /* VEXO_PACER_H */

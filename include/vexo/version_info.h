/**
 * @file vexo/version_info.h
 * @brief The version of libVexoSdk.
 */
#ifndef VEXO_VERSION_INFO_H
#define VEXO_VERSION_INFO_H

#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

/**
 * @addtogroup vexo_context
 * @{
 */

/**
 * @brief Writes the library's version, 0.2.1; needs no context.
 *
 * @param[out] major Receives 0; may be null, then it is skipped.
 * @param[out] minor Receives 2; may be null, then it is skipped.
 * @param[out] patch Receives 1; may be null, then it is skipped.
 */
VEXO_API void vexo_version(int* major, int* minor, int* patch);

/** @} */

VEXO_EXTERN_C_END

#endif /* VEXO_VERSION_INFO_H */

/* Version of libVexoSdk. */
#ifndef VEXO_VERSION_INFO_H
#define VEXO_VERSION_INFO_H

#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

/* Writes the library version (0, 2, 1); a null pointer is skipped. */
VEXO_API void vexo_version(int* major, int* minor, int* patch);

VEXO_EXTERN_C_END

#endif /* VEXO_VERSION_INFO_H */

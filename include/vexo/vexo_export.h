/* Export and linkage macros shared by every public header of libVexoSdk. */
#ifndef VEXO_VEXO_EXPORT_H
#define VEXO_VEXO_EXPORT_H

#if defined(VEXO_SDK_BUILDING)
#define VEXO_API __attribute__((visibility("default")))
#else
#define VEXO_API
#endif

#ifdef __cplusplus
#define VEXO_EXTERN_C_BEGIN extern "C" {
#define VEXO_EXTERN_C_END }
#else
#define VEXO_EXTERN_C_BEGIN
#define VEXO_EXTERN_C_END
#endif

#endif /* VEXO_VEXO_EXPORT_H */

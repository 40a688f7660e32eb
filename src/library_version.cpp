// Anchors the shared library's own translation unit; the exports live in src/VexoSdkCpp.
namespace vexo {
extern const char kLibraryName[];
const char kLibraryName[] = "libVexoSdk";
}  // namespace vexo

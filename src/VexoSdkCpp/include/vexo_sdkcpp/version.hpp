// The library's version, as vexo_version reports it and the open banner prints it.
#pragma once

namespace vexo {

inline constexpr int kVersionMajor = 0;
inline constexpr int kVersionMinor = 2;
inline constexpr int kVersionPatch = 1;
inline constexpr const char kVersionText[] = "0.2.1";

}  // namespace vexo

// Huge pages for the pipeline's large arrays (why: vexo_base/huge_pages.hpp).
#pragma once

#include "vexo_base/huge_pages.hpp"

namespace Tpx3Pipeline::RawPacketConverter {

using vexo::AdviseHugePages;

}  // namespace Tpx3Pipeline::RawPacketConverter

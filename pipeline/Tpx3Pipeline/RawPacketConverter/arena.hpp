// The process-wide pool that data-driven Packet arrays come from (the pool itself:
// vexo_base/block_arena.hpp). A full buffer decodes into a 10 MB array, one per buffer.
#pragma once

#include <cstddef>

#include "vexo_base/block_arena.hpp"

namespace Tpx3Pipeline::RawPacketConverter {

using Arena = vexo::BlockArena;

class ArenaAllocatorSingleton {
public:
    // 3,200,000,000 bytes in use at most, shared by every acquisition of the process.
    static constexpr std::size_t kCapacity = 0xBEBC2000;

    static Arena& GetInstance();
};

}  // namespace Tpx3Pipeline::RawPacketConverter

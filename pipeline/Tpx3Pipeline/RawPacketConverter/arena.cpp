/*
 * Builds the shared pool on first use; function-local static initialisation is thread-safe.
 */
#include "Tpx3Pipeline/RawPacketConverter/arena.hpp"

namespace Tpx3Pipeline::RawPacketConverter {

Arena& ArenaAllocatorSingleton::GetInstance() {
    static Arena arena(kCapacity);
    return arena;
}

}  // namespace Tpx3Pipeline::RawPacketConverter

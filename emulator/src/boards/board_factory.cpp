/*
 * Picks the board model by the family of the device type. Only the first family's model is given
 * the items, packets, trigger and matrix; the bare Board takes none of them.
 */
#include "boards/board_factory.hpp"

#include "boards/brindak_board.hpp"
#include "vexo_emu/emulator.hpp"

namespace vexo_emu::boards {

std::unique_ptr<Board> MakeDefaultBoard(int device_type, ItemTable& items, PacketSource* packets,
                                        BrindakTriggerInput* trigger, BrindakPixelMatrix* matrix) {
    if (FamilyOf(device_type) == Family::kBrindak)
        return std::make_unique<BrindakBoard>(device_type, items, packets, trigger, matrix);
    return std::make_unique<Board>();
}

}  // namespace vexo_emu::boards

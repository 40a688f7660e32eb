// Which board model a newly attached device gets. The first family's types get its board model
// (item lists); the others the bare Board, which refuses every vendor request the controller
// does not own.
#pragma once

#include <memory>

#include "vexo_emu/board.hpp"
#include "vexo_emu/detector.hpp"
#include "vexo_emu/items.hpp"

namespace vexo_emu::boards {

// `items` is the device's item table, which the board may fill, and `packets` its packet source
// (null for the second family); both outlive the board.
std::unique_ptr<Board> MakeDefaultBoard(int device_type, ItemTable& items, PacketSource* packets);

}  // namespace vexo_emu::boards

// Which board model a newly attached device gets. The board and chip models of the two
// families plug in here; until they exist every type gets the bare Board, which refuses every
// vendor request the controller does not own.
#pragma once

#include <memory>

#include "vexo_emu/board.hpp"

namespace vexo_emu::boards {

std::unique_ptr<Board> MakeDefaultBoard(int device_type);

}  // namespace vexo_emu::boards

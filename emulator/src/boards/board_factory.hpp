// Which board model a newly attached device gets. The first family's types get its board model
// (item lists); the others the bare Board, which refuses every vendor request the controller
// does not own.
#pragma once

#include <memory>

#include "vexo_emu/board.hpp"
#include "vexo_emu/brindak.hpp"
#include "vexo_emu/brindak_pixel_matrix.hpp"
#include "vexo_emu/detector.hpp"
#include "vexo_emu/items.hpp"

namespace vexo_emu::boards {

// `items` is the device's item table, which the board may fill, `packets` its packet source and
// `trigger` its trigger input and `matrix` its chip's pixel matrix (null for the second family);
// all outlive the board.
std::unique_ptr<Board> MakeDefaultBoard(int device_type, ItemTable& items, PacketSource* packets,
                                        BrindakTriggerInput* trigger, BrindakPixelMatrix* matrix = nullptr);

}  // namespace vexo_emu::boards

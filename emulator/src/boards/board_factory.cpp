#include "boards/board_factory.hpp"

namespace vexo_emu::boards {

std::unique_ptr<Board> MakeDefaultBoard(int /*device_type*/) { return std::make_unique<Board>(); }

}  // namespace vexo_emu::boards

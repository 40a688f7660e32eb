// The first family's board model: publishes the firmware's item lists of its generation when
// the application starts. Its SPI chips live with the detector services, so that tests reach
// them before and after a boot download alike.
#pragma once

#include <atomic>

#include "vexo_emu/board.hpp"
#include "vexo_emu/items.hpp"

namespace vexo_emu::boards {

class BrindakBoard : public Board {
public:
    BrindakBoard(int device_type, ItemTable& items) : device_type_(device_type), items_(items) {}
    void OnApplicationStarted(DeviceSide& device) override;

private:
    const int device_type_;
    ItemTable& items_;
    std::atomic<bool> published_{false};
};

}  // namespace vexo_emu::boards

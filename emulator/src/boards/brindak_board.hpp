// The first family's board model: publishes the firmware's item lists of its generation when
// the application starts, and acts on the shutter commands: an immediate shutter sends packets
// on 0x81 in the layout of the last operation-mode command, the stop ends what is being sent.
// Shutters carry their number and the board's time, which TPX_T0_SYNC restarts (brindak.hpp).
// Its SPI chips live with the detector services, so that tests reach them before and after a
// boot download alike.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "vexo_emu/board.hpp"
#include "vexo_emu/brindak.hpp"
#include "vexo_emu/brindak_pixel_matrix.hpp"
#include "vexo_emu/detector.hpp"
#include "vexo_emu/items.hpp"

namespace vexo_emu::boards {

class BrindakBoard : public Board {
public:
    // `packets`, `trigger` and `matrix` may be null (no data path, no trigger input, no pixel
    // matrix).
    BrindakBoard(int device_type, ItemTable& items, PacketSource* packets, BrindakTriggerInput* trigger,
                 BrindakPixelMatrix* matrix = nullptr)
        : device_type_(device_type), items_(items), packets_(packets), trigger_(trigger), matrix_(matrix) {}
    void OnApplicationStarted(DeviceSide& device) override;

private:
    using Layout = BrindakShutter::Layout;
    void InstallShutterCommands();
    void InstallTriggerCommands();
    // One shutter in the last operation mode's layout; 0 packets: one of TPX_SHUT_DUR.
    void SendShutter(std::size_t packets);

    const int device_type_;
    ItemTable& items_;
    PacketSource* const packets_;
    BrindakTriggerInput* const trigger_;
    BrindakPixelMatrix* const matrix_;
    std::atomic<bool> published_{false};
    std::atomic<Layout> layout_{Layout::data_driven};
    std::mutex time_mu_;  // guards the shutters' numbers, the time and the queue order
    std::uint32_t shutters_ = 0;
    std::uint64_t now_ticks_ = 0;  // since the last TPX_T0_SYNC
};

}  // namespace vexo_emu::boards

// Periodic monitor records on interrupt IN 0x82, for devices of a launched command: a
// detector's firmware reports its readings on its own, so a demo sees monitor callbacks
// without a test pushing records.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "vexo_emu/board.hpp"
#include "vexo_emu/items.hpp"

namespace vexo_emu::boards {

// Every `period` (the first at once), one record per ADC item of `items` — its position as the
// index, its current value, valid and available, the milliseconds since the start as the
// timestamp — in transfers of at most `records_per_transfer` records. A round still waiting
// when the next is due is finished first (the due one is skipped), so a host that does not read
// holds at most one round.
class MonitorTicker {
public:
    // `install` puts the ticker's source on 0x82; `kick` tells the device that data wait.
    MonitorTicker(const std::function<void(InSource)>& install, std::function<void()> kick, const ItemTable& items,
                  std::chrono::milliseconds period, std::size_t records_per_transfer);
    ~MonitorTicker();
    MonitorTicker(const MonitorTicker&) = delete;
    MonitorTicker& operator=(const MonitorTicker&) = delete;

    // Ends the records for good and joins the thread (before the device's engine goes).
    void Stop();

private:
    void Run();
    std::optional<std::size_t> Fill(std::span<std::uint8_t> buffer);

    const std::function<void()> kick_;
    const ItemTable& items_;
    const std::chrono::milliseconds period_;
    const std::size_t per_transfer_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();

    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::deque<std::vector<std::uint8_t>> due_;  // transfers of the round not yet taken
    std::thread thread_;
};

}  // namespace vexo_emu::boards

/*
 * Runs a worker thread that turns the current ADC items into a round of encoded transfers each
 * period, then kicks the device, whose calls to Fill drain them from the front. The mutex guards
 * the queue and the stop flag, which both sides share. The item table is held by reference and the
 * installed source captures this object, so the table must outlive the ticker and the source must
 * not be called after its destruction.
 */
#include "boards/monitor_ticker.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "vexo_emu/detector.hpp"

namespace vexo_emu::boards {

MonitorTicker::MonitorTicker(const std::function<void(InSource)>& install, std::function<void()> kick,
                             const ItemTable& items, std::chrono::milliseconds period, std::size_t records_per_transfer)
    : kick_(std::move(kick)),
      items_(items),
      period_(period),
      per_transfer_(std::max<std::size_t>(records_per_transfer, 1)) {
    install([this](std::span<std::uint8_t> buffer) { return Fill(buffer); });
    // Started last, when the source is installed and a first kick can be answered.
    thread_ = std::thread([this] { Run(); });
}

MonitorTicker::~MonitorTicker() { Stop(); }

void MonitorTicker::Stop() {
    {
        std::lock_guard lock(mu_);
        // Set under the mutex so that the worker cannot miss it between testing the flag and going
        // to sleep.
        stop_ = true;
        due_.clear();
    }
    cv_.notify_all();
    // The check lets the destructor call Stop again after an explicit call.
    if (thread_.joinable()) thread_.join();
}

void MonitorTicker::Run() {
    auto next = std::chrono::steady_clock::now();
    std::unique_lock lock(mu_);
    while (!stop_) {
        if (cv_.wait_until(lock, next, [&] { return stop_; })) break;
        // Counted from the previous due time, not from now, so delays do not add up.
        next += period_;
        // A host that has not taken the last round yet gets it whole before a new one.
        if (!due_.empty()) continue;
        const std::vector<AdcItem> adcs = items_.Adcs();
        const auto stamp = static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
        std::vector<MonitorRecord> records;
        for (std::size_t i = 0; i < adcs.size() && i < 256; ++i)
            records.push_back(MonitorRecord::Value(static_cast<std::uint8_t>(i), adcs[i].value, stamp));
        // With 22 records and 10 per transfer, the transfers hold 10, 10 and 2.
        for (std::size_t i = 0; i < records.size(); i += per_transfer_)
            due_.push_back(EncodeMonitorRecords(
                std::span(records).subspan(i, std::min(per_transfer_, records.size() - i))));
        if (due_.empty()) continue;
        // Released so that a kick leading straight to Fill can take the mutex.
        lock.unlock();
        kick_();
        lock.lock();
    }
}

std::optional<std::size_t> MonitorTicker::Fill(std::span<std::uint8_t> buffer) {
    std::lock_guard lock(mu_);
    if (due_.empty()) return std::nullopt;
    std::vector<std::uint8_t>& next = due_.front();
    // Whole records only; a transfer smaller than the chunk takes what fits, the next the rest.
    const std::size_t n = std::min(next.size(), buffer.size() / 10 * 10);
    std::memcpy(buffer.data(), next.data(), n);
    if (n == next.size() || n == 0)
        due_.pop_front();
    else
        next.erase(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

}  // namespace vexo_emu::boards

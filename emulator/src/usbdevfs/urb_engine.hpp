// The device side of the usbdevfs transfers of one emulated detector, on its own thread.
//
// The ioctl server hands every submitted URB to the engine and returns at once; the engine
// answers control URBs through the controller, fills IN URBs from the endpoints' device-side
// queues or streaming sources, passes OUT URBs to the board, and hands each finished URB back
// through the completion hook, from where the host reaps it.
//
// Thread: "emu-urb-<bus>-<addr>". Stop: the destructor sets the stop flag, wakes and joins the
// thread; URBs still pending are dropped without completion (the device is unplugged first).
// Lock order: the engine mutex before the ioctl server's mutex (completions are delivered with
// the engine mutex held); the controller and board are called without it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "usbdevfs/urb.hpp"
#include "vexo_emu/board.hpp"

namespace vexo_emu::usbdevfs {

class UrbEngine {
public:
    struct Hooks {
        // Answers one control request (engine thread, no engine lock held).
        std::function<ControlReply(const SetupPacket&, std::span<const std::uint8_t>)> control;
        // Takes one bulk OUT transfer; false stalls the endpoint.
        std::function<bool(std::uint8_t, std::span<const std::uint8_t>)> bulk_out;
        // Receives every finished URB (engine mutex held).
        std::function<void(std::shared_ptr<Urb>)> complete;
    };

    UrbEngine(std::string thread_name, Hooks hooks);
    ~UrbEngine();
    UrbEngine(const UrbEngine&) = delete;
    UrbEngine& operator=(const UrbEngine&) = delete;

    // Host side. Submit returns 0, or -ENODEV once unplugged.
    int Submit(std::shared_ptr<Urb> urb);
    // Ends a pending URB of that client with -ENOENT, keeping the bytes that arrived; false
    // when none is pending (it completed already or is being served).
    bool Discard(const ClientState* client, std::uint64_t user_urb);
    // Forgets every URB of a client that went away, without completing them.
    void DropClient(const ClientState* client);
    void ClearHalt(std::uint8_t endpoint);
    // After `after` more submissions on the endpoint, the next one fails with -`error`, once.
    void RefuseSubmission(std::uint8_t endpoint, int after, int error);

    // Device side.
    // The endpoint's packet size (wMaxPacketSize with its transactions); a request that is no
    // whole number of packets overflows when the device sends more than fits, as on a real host.
    void SetPacketSize(std::uint8_t endpoint, std::size_t bytes);
    void PushIn(std::uint8_t endpoint, InChunk chunk);
    void SetInSource(std::uint8_t endpoint, InSource source);
    void Kick();
    void Halt(std::uint8_t endpoint);
    bool IsHalted(std::uint8_t endpoint) const;
    int ClearHaltCount(std::uint8_t endpoint) const;
    std::size_t Pending(std::uint8_t endpoint) const;
    bool WaitForPending(std::uint8_t endpoint, std::size_t count,
                        std::chrono::milliseconds timeout) const;
    std::vector<std::vector<std::uint8_t>> TakeOut(std::uint8_t endpoint);
    // Every pending URB ends with -ESHUTDOWN; later submissions fail with -ENODEV.
    void Unplug();
    bool IsPlugged() const;

private:
    struct Endpoint {
        std::deque<std::shared_ptr<Urb>> pending;
        bool halted = false;
        bool stall_due = false;  // the next transfer sees the stall handshake
        int clear_halt_count = 0;
        std::deque<InChunk> chunks;
        std::size_t chunk_offset = 0;
        std::shared_ptr<InSource> source;
        std::deque<std::vector<std::uint8_t>> out_done;
        std::size_t packet_size = 0;  // 0: not known, no overflow
        int submissions_before_refusal = -1;  // -1: none refused
        int refusal = 0;
    };

    void Run();
    void ServeControlLocked(std::unique_lock<std::mutex>& lock);
    void ServeEndpointLocked(std::uint8_t address, std::unique_lock<std::mutex>& lock);
    void CompleteLocked(const std::shared_ptr<Urb>& urb, int status);
    void WakeLocked();

    Hooks hooks_;
    mutable std::mutex mu_;  // guards everything below
    // The IN transfer a streaming source is filling, outside the lock: a discard marks it.
    std::shared_ptr<Urb> serving_;
    std::condition_variable work_cv_;             // wakes the engine thread
    mutable std::condition_variable changed_cv_;  // wakes WaitForPending callers
    bool work_ = false;
    bool stop_ = false;
    bool plugged_ = true;
    std::deque<std::shared_ptr<Urb>> control_inbox_;
    std::vector<std::shared_ptr<Urb>> control_silent_;  // answered with silence, await discard
    std::map<std::uint8_t, Endpoint> endpoints_;
    std::thread thread_;
};

}  // namespace vexo_emu::usbdevfs

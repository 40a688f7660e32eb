/*
 * Plays the device side of USB transfers on one worker thread. Submit queues a URB by kind and
 * wakes the worker, which answers control requests first and then serves each endpoint's queue
 * from a source function, pushed chunks or the OUT hook. One mutex guards the queues and endpoint
 * state. It is released while a control, OUT or source callback runs, so plug state and
 * cancellation are checked again afterwards, but it stays held during the completion hook.
 * Finished URBs leave through CompleteLocked with 0 or a negative errno.
 */
#include "usbdevfs/urb_engine.hpp"

#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "vexo_log/log.hpp"

namespace vexo_emu::usbdevfs {

bool Urb::IsControl() const { return type == USBDEVFS_URB_TYPE_CONTROL; }

// A control transfer takes its direction from the setup packet, others from the top bit of the
// endpoint address: 0x81 is IN, 0x02 is OUT.
bool Urb::IsIn() const { return IsControl() ? setup.IsIn() : (endpoint & 0x80) != 0; }

UrbEngine::UrbEngine(std::string thread_name, Hooks hooks) : hooks_(std::move(hooks)) {
    thread_ = std::thread([this, name = std::move(thread_name)] {
        vexo::log::SetThreadName(name);
        Run();
    });
}

// The join waits for a callback that is still running, so a hook or source that never returns
// blocks destruction here.
UrbEngine::~UrbEngine() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    work_cv_.notify_all();
    thread_.join();
}

// The flag outlives the notification: a wake that arrives while the worker is inside a callback
// leads to another pass, and several wakes merge into one. The caller holds the mutex.
void UrbEngine::WakeLocked() {
    work_ = true;
    work_cv_.notify_one();
}

// Callers take the URB out of its queue first. The hook runs with the engine's mutex held, so it
// must not call back into the engine, whose mutex is not recursive. `actual` must be final before
// this call.
void UrbEngine::CompleteLocked(const std::shared_ptr<Urb>& urb, int status) {
    urb->status = status;
    urb->held = false;
    hooks_.complete(urb);
    changed_cv_.notify_all();
}

int UrbEngine::Submit(std::shared_ptr<Urb> urb) {
    std::lock_guard lock(mu_);
    if (!plugged_) return -ENODEV;
    if (urb->IsControl()) {
        control_inbox_.push_back(std::move(urb));
    } else {
        Endpoint& ep = endpoints_[urb->endpoint];
        // The counter is a one-shot trap set by RefuseSubmission. With 2, two submissions pass (2,
        // 1, 0) and the third is refused; the counter then becomes -1, which lets everything
        // through. A refused URB is never queued, so it gets no completion.
        if (ep.submissions_before_refusal == 0) {
            ep.submissions_before_refusal = -1;
            return -ep.refusal;
        }
        if (ep.submissions_before_refusal > 0) --ep.submissions_before_refusal;
        ep.pending.push_back(std::move(urb));
    }
    changed_cv_.notify_all();
    WakeLocked();
    return 0;
}

// A URB is identified by client and user address together, since two clients may use the same
// address. False means that no queued URB, nor one being filled by a source, matched, for instance
// because it has already completed.
bool UrbEngine::Discard(const ClientState* client, std::uint64_t user_urb) {
    std::lock_guard lock(mu_);
    auto take = [&](auto& container) -> std::shared_ptr<Urb> {
        auto it = std::find_if(container.begin(), container.end(), [&](const auto& u) {
            return u->client.get() == client && u->user_urb == user_urb;
        });
        if (it == container.end()) return nullptr;
        std::shared_ptr<Urb> found = *it;
        container.erase(it);
        return found;
    };
    std::shared_ptr<Urb> urb = take(control_silent_);
    if (!urb) urb = take(control_inbox_);
    for (auto it = endpoints_.begin(); !urb && it != endpoints_.end(); ++it) urb = take(it->second.pending);
    // While a source fills a URB it is in no queue, so only `serving_` can find it. The result is
    // true although the completion comes later, from the worker.
    if (!urb && serving_ && serving_->client.get() == client && serving_->user_urb == user_urb) {
        // Its source is filling it now; it completes as cancelled once the source returns.
        serving_->discard_requested = true;
        return true;
    }
    if (!urb) return false;
    // A cancelled transfer keeps the bytes that reached the host before it was cancelled.
    CompleteLocked(urb, -ENOENT);
    // A held URB blocks the queue behind it; once it is gone, the worker must look at the next
    // one.
    WakeLocked();
    return true;
}

// Removes the client's queued URBs without completing them. One that the worker has already taken
// out for a callback is not in these queues and still completes.
void UrbEngine::DropClient(const ClientState* client) {
    std::lock_guard lock(mu_);
    auto drop = [&](auto& container) {
        container.erase(std::remove_if(container.begin(), container.end(),
                                       [&](const auto& u) { return u->client.get() == client; }),
                        container.end());
    };
    drop(control_silent_);
    drop(control_inbox_);
    for (auto& [address, ep] : endpoints_) drop(ep.pending);
    changed_cv_.notify_all();
}

void UrbEngine::ClearHalt(std::uint8_t endpoint) {
    std::lock_guard lock(mu_);
    Endpoint& ep = endpoints_[endpoint];
    ep.halted = false;
    // A stall not yet delivered is dropped too, so the next URB after the clear is served
    // normally.
    ep.stall_due = false;
    ++ep.clear_halt_count;
    WakeLocked();
}

void UrbEngine::PushIn(std::uint8_t endpoint, InChunk chunk) {
    std::lock_guard lock(mu_);
    endpoints_[endpoint].chunks.push_back(std::move(chunk));
    WakeLocked();
}

// `error` is a positive errno, negated when Submit returns it. `after` counts the submissions
// still accepted; 0 refuses the next one.
void UrbEngine::RefuseSubmission(std::uint8_t endpoint, int after, int error) {
    std::lock_guard lock(mu_);
    endpoints_[endpoint].submissions_before_refusal = after;
    endpoints_[endpoint].refusal = error;
}

void UrbEngine::SetPacketSize(std::uint8_t endpoint, std::size_t bytes) {
    std::lock_guard lock(mu_);
    endpoints_[endpoint].packet_size = bytes;
}

void UrbEngine::SetInSource(std::uint8_t endpoint, InSource source) {
    std::lock_guard lock(mu_);
    // The shared pointer lets the worker keep running the old source without the mutex while it is
    // replaced here. An empty function removes the source, and the endpoint goes back to pushed
    // chunks.
    endpoints_[endpoint].source = source ? std::make_shared<InSource>(std::move(source)) : nullptr;
    WakeLocked();
}

// Makes the worker ask its sources again, needed when one had nothing to give earlier and has data
// now.
void UrbEngine::Kick() {
    std::lock_guard lock(mu_);
    WakeLocked();
}

// Two flags, because the halt lasts until ClearHalt while only one URB reports it: the first in
// the queue fails with -EPIPE, and later ones wait.
void UrbEngine::Halt(std::uint8_t endpoint) {
    std::lock_guard lock(mu_);
    Endpoint& ep = endpoints_[endpoint];
    ep.halted = true;
    ep.stall_due = true;
    WakeLocked();
}

bool UrbEngine::IsHalted(std::uint8_t endpoint) const {
    std::lock_guard lock(mu_);
    auto it = endpoints_.find(endpoint);
    return it != endpoints_.end() && it->second.halted;
}

int UrbEngine::ClearHaltCount(std::uint8_t endpoint) const {
    std::lock_guard lock(mu_);
    auto it = endpoints_.find(endpoint);
    return it == endpoints_.end() ? 0 : it->second.clear_halt_count;
}

std::size_t UrbEngine::Pending(std::uint8_t endpoint) const {
    std::lock_guard lock(mu_);
    // Endpoint 0 stands for control transfers: those not yet handled plus those left without an
    // answer.
    if (endpoint == 0) return control_inbox_.size() + control_silent_.size();
    auto it = endpoints_.find(endpoint);
    return it == endpoints_.end() ? 0 : it->second.pending.size();
}

// Returns once at least `count` URBs are queued, or false at the timeout. Held URBs count, as they
// stay in their queue.
bool UrbEngine::WaitForPending(std::uint8_t endpoint, std::size_t count,
                               std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_cv_.wait_for(lock, timeout, [&] {
        if (endpoint == 0) return control_inbox_.size() + control_silent_.size() >= count;
        auto it = endpoints_.find(endpoint);
        return it != endpoints_.end() && it->second.pending.size() >= count;
    });
}

// Hands over the accepted OUT transfers in order, one vector each, and forgets them, so the next
// call returns only newer ones.
std::vector<std::vector<std::uint8_t>> UrbEngine::TakeOut(std::uint8_t endpoint) {
    std::lock_guard lock(mu_);
    auto& done = endpoints_[endpoint].out_done;
    std::vector<std::vector<std::uint8_t>> result(std::make_move_iterator(done.begin()),
                                                  std::make_move_iterator(done.end()));
    done.clear();
    return result;
}

void UrbEngine::Unplug() {
    std::lock_guard lock(mu_);
    if (!plugged_) return;
    plugged_ = false;
    // The host controller gives back everything in flight when the device leaves the bus.
    auto shutdown = [&](auto& container) {
        // The queue is emptied before the first completion, so no URB is both queued and
        // completed. One that is inside a callback now is completed by the worker, which finds
        // `plugged_` false on its return.
        auto urbs = std::move(container);
        container.clear();
        for (const auto& urb : urbs) CompleteLocked(urb, -ESHUTDOWN);
    };
    shutdown(control_inbox_);
    shutdown(control_silent_);
    for (auto& [address, ep] : endpoints_) shutdown(ep.pending);
}

bool UrbEngine::IsPlugged() const {
    std::lock_guard lock(mu_);
    return plugged_;
}

void UrbEngine::Run() {
    std::unique_lock lock(mu_);
    for (;;) {
        work_cv_.wait(lock, [&] { return stop_ || work_; });
        if (stop_) return;
        // Cleared before serving, so that work arriving while a callback has the mutex released
        // sets it again and is not lost.
        work_ = false;
        ServeControlLocked(lock);
        // The list is fixed before any endpoint is served, since other threads can add endpoints
        // whenever a callback runs unlocked. A new one is reached in the next pass, which its own
        // wake requests.
        std::vector<std::uint8_t> addresses;
        for (const auto& [address, ep] : endpoints_) addresses.push_back(address);
        for (std::uint8_t address : addresses) {
            if (stop_) return;
            ServeEndpointLocked(address, lock);
        }
    }
}

void UrbEngine::ServeControlLocked(std::unique_lock<std::mutex>& lock) {
    while (!control_inbox_.empty() && !stop_) {
        std::shared_ptr<Urb> urb = control_inbox_.front();
        control_inbox_.pop_front();
        ControlReply reply;
        lock.unlock();
        try {
            std::span<const std::uint8_t> out;
            if (!urb->IsIn()) out = {urb->Data(), static_cast<std::size_t>(urb->length)};
            reply = hooks_.control(urb->setup, out);
        } catch (const std::exception& e) {
            VEXO_LOG_ERROR("Emulated control request {:#04x} failed: {}", urb->setup.request, e.what());
            // An exception must not leave the worker thread, where it would end the process; the
            // host sees a stall instead.
            reply = ControlReply::Stall();
        }
        lock.lock();
        if (!plugged_) {
            CompleteLocked(urb, -ESHUTDOWN);
            continue;
        }
        auto copy_in = [&] {
            // The reply is cut to what the host asked for: 18 bytes for a request of 8 give
            // `actual` 8, while a request of 64 gets a short 18. Both succeed.
            const std::size_t n = std::min(reply.data.size(), static_cast<std::size_t>(urb->length));
            if (n > 0) std::memcpy(urb->Data(), reply.data.data(), n);
            urb->actual = static_cast<int>(n);
        };
        switch (reply.kind) {
        case ControlReply::Kind::kData:
            if (urb->IsIn())
                copy_in();
            else
                urb->actual = urb->length;
            CompleteLocked(urb, 0);
            break;
        case ControlReply::Kind::kStall:
            urb->actual = 0;
            CompleteLocked(urb, -EPIPE);
            break;
        case ControlReply::Kind::kNoReply:
            // Data sent before the device fell silent is kept, so a later discard still reports
            // these bytes in `actual`.
            if (urb->IsIn()) copy_in();
            urb->held = true;
            // The worker never looks at this list again; Discard, DropClient or Unplug takes the
            // URB out.
            control_silent_.push_back(urb);
            changed_cv_.notify_all();
            break;
        }
    }
}

void UrbEngine::ServeEndpointLocked(std::uint8_t address, std::unique_lock<std::mutex>& lock) {
    Endpoint& ep = endpoints_[address];  // std::map: the reference survives insertions
    // One pass serves at most the URBs that were queued when it began. A host that resubmits
    // as fast as a streaming source fills its transfers keeps the queue from ever emptying;
    // without the bound, control requests and the other endpoints would wait for the stream to
    // end, where a real device answers them alongside it.
    std::size_t budget = ep.pending.size();
    while (!ep.pending.empty() && plugged_ && !stop_) {
        if (budget-- == 0) {
            WakeLocked();  // the rest in the next pass, after control and the other endpoints
            return;
        }
        std::shared_ptr<Urb> urb = ep.pending.front();
        // A held URB stays at the front and stops the endpoint, as later transfers must not
        // overtake it.
        if (urb->held) return;
        if (ep.stall_due) {
            ep.pending.pop_front();
            ep.stall_due = false;
            CompleteLocked(urb, -EPIPE);
            continue;
        }
        if (ep.halted) return;

        if (!urb->IsIn()) {
            ep.pending.pop_front();
            lock.unlock();
            bool accepted = true;
            try {
                accepted = hooks_.bulk_out(address, {urb->Data(), static_cast<std::size_t>(urb->length)});
            } catch (const std::exception& e) {
                VEXO_LOG_ERROR("Emulated OUT transfer on {:#04x} failed: {}", address, e.what());
                accepted = false;
            }
            lock.lock();
            if (!plugged_) {
                CompleteLocked(urb, -ESHUTDOWN);
                return;
            }
            if (accepted) {
                // The bytes are copied before completion because Data() may be the client's own
                // memory, which it can reuse once the URB is reaped.
                ep.out_done.emplace_back(urb->Data(), urb->Data() + urb->length);
                urb->actual = urb->length;
                CompleteLocked(urb, 0);
            } else {
                // `stall_due` stays unset, because this URB itself carries the -EPIPE. Those
                // behind it wait for ClearHalt.
                ep.halted = true;
                urb->actual = 0;
                CompleteLocked(urb, -EPIPE);
            }
            continue;
        }

        if (ep.source) {
            std::shared_ptr<InSource> source = ep.source;
            ep.pending.pop_front();
            serving_ = urb;
            lock.unlock();
            std::optional<std::size_t> produced;
            try {
                produced = (*source)({urb->Data(), static_cast<std::size_t>(urb->length)});
            } catch (const std::exception& e) {
                VEXO_LOG_ERROR("Emulated IN source on {:#04x} failed: {}", address, e.what());
            }
            lock.lock();
            serving_.reset();
            if (!plugged_) {
                CompleteLocked(urb, -ESHUTDOWN);
                return;
            }
            // Checked before the result, so a cancelled URB ends even when the source produced
            // nothing, instead of going back into the queue.
            if (urb->discard_requested) {
                urb->actual = produced ? static_cast<int>(std::min<std::size_t>(*produced, urb->length)) : 0;
                CompleteLocked(urb, -ENOENT);
                continue;
            }
            if (!produced) {
                // No data yet, or the source threw: the URB returns to the front, keeping the
                // order, until the next wake.
                ep.pending.push_front(urb);
                return;
            }
            urb->actual = static_cast<int>(std::min<std::size_t>(*produced, urb->length));
            // A stream that fills a request of no whole number of packets has more to send:
            // its next packet cannot fit into what is left, and the request overflows.
            const std::size_t tail = ep.packet_size == 0 ? 0 : static_cast<std::size_t>(urb->length) % ep.packet_size;
            if (tail != 0 && urb->actual == urb->length) {
                // With 512-byte packets, a full request of 1000 has a tail of 488, so it ends with
                // `actual` 512 and -EOVERFLOW. A request of 1024 has no tail and succeeds.
                urb->actual -= static_cast<int>(tail);
                CompleteLocked(urb, -EOVERFLOW);
                continue;
            }
            CompleteLocked(urb, 0);
            continue;
        }

        if (ep.chunks.empty()) return;
        InChunk& chunk = ep.chunks.front();
        const std::size_t left = chunk.bytes.size() - ep.chunk_offset;
        const std::size_t room = static_cast<std::size_t>(urb->length - urb->actual);
        std::size_t n = std::min(left, room);
        // The device sends packets: when more comes than fits and the room left is no whole
        // number of packets, the packet that only partly fits overflows the request (its bytes
        // are lost, the whole packets before it are kept).
        const bool overflow = ep.packet_size != 0 && left > room && room % ep.packet_size != 0;
        // With 512-byte packets, room for 1000 and 2048 bytes left, n becomes 512. If the room
        // were 1024, 1024 bytes would be copied without overflow and the rest would go to the next
        // URB.
        if (overflow) n = room / ep.packet_size * ep.packet_size;
        if (n > 0) std::memcpy(urb->Data() + urb->actual, chunk.bytes.data() + ep.chunk_offset, n);
        urb->actual += static_cast<int>(n);
        ep.chunk_offset += n;
        if (overflow) {
            // Skips the lost packet. In the same example the offset goes from 512 to 1024, where
            // the next URB starts; `min` covers a last packet shorter than the packet size.
            ep.chunk_offset += std::min(ep.packet_size, left - n);
            if (ep.chunk_offset == chunk.bytes.size()) {
                ep.chunks.pop_front();
                ep.chunk_offset = 0;
            }
            ep.pending.pop_front();
            CompleteLocked(urb, -EOVERFLOW);
            continue;
        }
        if (ep.chunk_offset == chunk.bytes.size()) {
            // Read before pop_front destroys the chunk that `chunk` refers to.
            const bool hold = chunk.hold;
            ep.chunks.pop_front();
            ep.chunk_offset = 0;
            // A hold matters only while the buffer has room: 512 bytes into a request of 1024
            // leave it held with `actual` 512, but a request of 512 is full and completes
            // normally.
            if (hold && urb->actual < urb->length) {
                urb->held = true;
                changed_cv_.notify_all();
                return;
            }
        }
        // The buffer is full, or the device ended its transfer with a short packet.
        ep.pending.pop_front();
        CompleteLocked(urb, 0);
    }
}

}  // namespace vexo_emu::usbdevfs

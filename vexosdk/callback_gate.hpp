// The door every C callback of the package passes before it takes the interpreter lock.
//
// At exit the package closes it: callbacks arriving later return at once without touching the
// interpreter (whose thread states may already be gone), and the exit hook waits until those
// already inside have left. The gate also marks the library's own threads while a callback runs
// on them, so that work that would wait for such a thread (deleting a context, closing a
// device) is deferred instead of being done there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vexosdk {

class CallbackGate {
public:
    // False when the gate is closed; the callback must then return without entering Python.
    bool Enter(bool library_thread) noexcept {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        ++inside_;
        if (library_thread) ++LibraryDepth();
        return true;
    }

    void Leave(bool library_thread) noexcept {
        if (library_thread) --LibraryDepth();
        std::lock_guard lock(mutex_);
        if (--inside_ == 0) left_.notify_all();
    }

    // Closes the gate and waits until no callback is inside, at most `limit_ms`. Returns
    // whether all have left. The caller must not hold the interpreter lock.
    bool CloseAndWait(long limit_ms) noexcept {
        std::unique_lock lock(mutex_);
        closed_ = true;
        return left_.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return inside_ == 0; });
    }

    bool Closed() noexcept {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    static bool OnLibraryThread() noexcept { return LibraryDepth() > 0; }

private:
    static int& LibraryDepth() noexcept {
        thread_local int depth = 0;
        return depth;
    }

    std::mutex mutex_;
    std::condition_variable left_;
    int inside_ = 0;
    bool closed_ = false;
};

}  // namespace vexosdk

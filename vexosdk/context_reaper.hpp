// Deletes SDK contexts on a thread of its own.
//
// Deleting a context joins its "Logger" thread once that thread has delivered the lines already
// queued, and delivering a line takes the interpreter lock and then whatever locks the user's
// logging takes. A context is released wherever its last reference goes: inside the cycle
// collector, for instance, while the releasing thread holds the logging module's lock. Waiting
// for the join there deadlocks; the reaper waits instead, holding nothing of Python's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "vexo/device_context.h"

namespace vexosdk {

class ContextReaper {
public:
    // Queues the handle; the reaper thread deletes it soon after.
    void Delete(vexo_ctx_t* handle) {
        std::lock_guard lock(mutex_);
        queue_.push_back(handle);
        if (!started_) {
            started_ = true;
            // Lives as long as the process: a release may come during interpreter shutdown.
            std::thread([this] { Run(); }).detach();
        }
        work_.notify_one();
    }

    // Waits until every queued handle has been deleted, at most `limit_ms`. The caller must not
    // hold the interpreter lock.
    bool WaitIdle(long limit_ms) {
        std::unique_lock lock(mutex_);
        return idle_.wait_for(lock, std::chrono::milliseconds(limit_ms),
                              [&] { return queue_.empty() && busy_ == 0; });
    }

private:
    void Run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [&] { return !queue_.empty(); });
            vexo_ctx_t* handle = queue_.front();
            queue_.pop_front();
            ++busy_;
            lock.unlock();
            vexo_ctx_delete(handle);
            lock.lock();
            --busy_;
            if (queue_.empty() && busy_ == 0) idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable idle_;
    std::deque<vexo_ctx_t*> queue_;
    int busy_ = 0;
    bool started_ = false;
};

}  // namespace vexosdk

// Test helpers: a user log function that records what it receives, and a capture of file
// descriptor 2. Every wait takes a time-out.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vexo/logging.h"

namespace vexo_test {

using namespace std::chrono_literals;

struct Line {
    std::string text;
    Severity severity;
};

// Records every line given to it; optionally runs a hook first (on the "Logger" thread).
class Recorder {
public:
    static void Fn(const char* line, Severity severity, void* user_data) {
        auto* self = static_cast<Recorder*>(user_data);
        if (self->hook) self->hook(line);
        {
            std::lock_guard lock(self->mutex_);
            self->lines_.push_back(Line{line, severity});
        }
        self->calls.fetch_add(1);
        self->cv_.notify_all();
    }

    // Waits until a received line satisfies `pred`; false at the time-out.
    bool WaitFor(const std::function<bool(const Line&)>& pred, std::chrono::milliseconds timeout = 5000ms) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return std::any_of(lines_.begin(), lines_.end(), pred); });
    }

    // Waits for a line whose text contains `needle`.
    bool WaitForText(const std::string& needle, std::chrono::milliseconds timeout = 5000ms) {
        return WaitFor([&](const Line& l) { return l.text.find(needle) != std::string::npos; }, timeout);
    }

    std::vector<Line> Lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    std::vector<Line> LinesContaining(const std::string& needle) {
        std::vector<Line> out;
        for (const Line& l : Lines())
            if (l.text.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }

    std::function<void(const char*)> hook;
    std::atomic<long> calls{0};

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Line> lines_;
};

// Redirects file descriptor 2 into a pipe read by a thread of its own, until Stop().
class StderrCapture {
public:
    StderrCapture() {
        if (pipe(fds_) != 0) return;
        fcntl(fds_[0], F_SETFL, O_NONBLOCK);
        saved_ = dup(2);
        dup2(fds_[1], 2);
        reader_ = std::thread([this] { Read(); });
        ok_ = true;
    }
    ~StderrCapture() { Stop(); }

    bool ok() const { return ok_; }

    // Restores fd 2 and collects what is left in the pipe (up to 5 s).
    void Stop() {
        if (!ok_ || stopped_) return;
        stopped_ = true;
        dup2(saved_, 2);
        close(saved_);
        close(fds_[1]);
        reader_.join();
        close(fds_[0]);
    }

    bool WaitForText(const std::string& needle, std::chrono::milliseconds timeout = 5000ms) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return text_.find(needle) != std::string::npos; });
    }

    std::string Text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

    static std::size_t Count(const std::string& haystack, const std::string& needle) {
        std::size_t n = 0;
        for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
        return n;
    }

private:
    void Read() {
        const auto deadline_after_stop = 5s;
        std::chrono::steady_clock::time_point stop_seen{};
        char buf[4096];
        for (;;) {
            pollfd p{fds_[0], POLLIN, 0};
            poll(&p, 1, 50);
            const ssize_t n = read(fds_[0], buf, sizeof buf);
            if (n > 0) {
                {
                    std::lock_guard lock(mutex_);
                    text_.append(buf, static_cast<std::size_t>(n));
                }
                cv_.notify_all();
                continue;
            }
            if (n == 0) return;  // every write end closed
            if (stopped_) {
                const auto now = std::chrono::steady_clock::now();
                if (stop_seen == std::chrono::steady_clock::time_point{}) stop_seen = now;
                if (now - stop_seen > deadline_after_stop) return;
            }
        }
    }

    int fds_[2] = {-1, -1};
    int saved_ = -1;
    bool ok_ = false;
    std::atomic<bool> stopped_{false};
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string text_;
};

// A gate a user log function can be held at (up to a time-out, so a broken test cannot hang).
class Gate {
public:
    void Hold() {
        std::unique_lock lock(mutex_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, 20s, [&] { return open_; });
    }
    bool WaitEntered(std::chrono::milliseconds timeout = 5000ms) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return entered_; });
    }
    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool open_ = false;
};

}  // namespace vexo_test

// What a host's callbacks saw, one line per event, filled on the library's threads and waited
// for by the test.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "test_kit/time_limit.hpp"

namespace devices_test {

struct EventLines {
    std::mutex mutex;  // guards lines
    std::condition_variable changed;
    std::vector<std::string> lines;

    void Add(std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
        changed.notify_all();
    }
    // The lines once there are `count`; a hang when they do not come.
    std::vector<std::string> WaitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, vexo_test::kHangLimit, [&] { return lines.size() >= count; }))
            vexo_test::FailHang("the callbacks' events", vexo_test::kHangLimit);
        return lines;
    }
};

}  // namespace devices_test

// Runs a step of a threaded test with a time limit. A step that does not finish in time is a
// hang: the test reports it and the process ends at once, instead of waiting for CTest.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace vexo_test {

inline constexpr std::chrono::seconds kHangTimeout{30};

template <typename F>
auto Bounded(const char* what, F&& f, std::chrono::milliseconds limit = kHangTimeout) {
    using R = decltype(f());
    std::packaged_task<R()> task(std::forward<F>(f));
    auto result = task.get_future();
    std::thread worker(std::move(task));
    if (result.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not finish within " << limit.count() << " ms";
        std::fprintf(stderr, "hang in: %s\n", what);
        std::fflush(nullptr);
        std::_Exit(3);
    }
    worker.join();
    return result.get();
}

}  // namespace vexo_test

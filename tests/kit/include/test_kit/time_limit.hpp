// Time limits for the steps of threaded tests. A step that does not finish in time is a hang:
// the test fails and the process ends there, since the objects the step uses cannot be released
// under it (and CTest runs each case in a process of its own, so no other case is lost).
#pragma once

#include <chrono>
#include <future>
#include <string_view>
#include <thread>
#include <utility>

namespace vexo_test {

// For steps that have no tighter bound of their own.
inline constexpr std::chrono::seconds kHangLimit{30};

// Reports the hang of `what` as a test failure and ends the process.
[[noreturn]] void FailHang(std::string_view what, std::chrono::milliseconds limit);

// The result of `future` (its exception rethrown), or a hang after `limit`.
template <typename T>
T GetWithin(std::future<T>& future, std::chrono::milliseconds limit = kHangLimit,
            std::string_view what = "a waited-for step") {
    if (future.wait_for(limit) != std::future_status::ready) FailHang(what, limit);
    return future.get();
}

// Runs `fn` on a thread of its own and returns its result (its exception rethrown), or ends the
// process as a hang after `limit`.
template <typename F>
auto FinishWithin(std::chrono::milliseconds limit, std::string_view what, F&& fn) {
    using R = decltype(fn());
    std::packaged_task<R()> task(std::forward<F>(fn));
    auto result = task.get_future();
    std::thread worker(std::move(task));
    if (result.wait_for(limit) != std::future_status::ready) FailHang(what, limit);
    worker.join();
    return result.get();
}

}  // namespace vexo_test

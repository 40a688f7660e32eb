// Failures that a consumer or a handler meets while an acquisition runs: each dropped buffer
// or failed delivery is counted, and the first message is kept, so that the end of the
// acquisition can report that data were lost and why.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace vexo {

struct FailureSummary {
    std::uint64_t count = 0;
    std::string firstMessage;
};

// Safe to record from several threads.
class FailureLog {
public:
    void Record(std::string_view message) {
        std::lock_guard lock(mutex_);
        if (summary_.count++ == 0) summary_.firstMessage = message;
    }

    FailureSummary Summary() const {
        std::lock_guard lock(mutex_);
        return summary_;
    }

private:
    mutable std::mutex mutex_;  // guards summary_
    FailureSummary summary_;
};

}  // namespace vexo

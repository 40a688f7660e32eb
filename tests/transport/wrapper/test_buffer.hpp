// A buffer provider for the bulk engines that checks their contract: every buffer handed out
// comes back exactly once, through Commit or Discard.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cywrapper/bulk.hpp"

namespace vexo_test {

class TestBuffer final : public cywrapper::IDataBuffer {
public:
    // Decides each GetNext: the length to hand out for call `n` (0-based) of `size`, or -1 for
    // no buffer. Default: full buffers forever.
    using Plan = std::function<int(int n, int size)>;
    // The provider calls that can be made to fail.
    enum class Call { GetNext, Commit, AbortRequested, OnSubmitted };

    explicit TestBuffer(Plan plan = {}) : plan_(std::move(plan)) {}
    ~TestBuffer() = default;

    std::tuple<unsigned char*, int> GetNext(int size) override {
        std::lock_guard lock(mutex_);
        const int n = get_calls_++;
        ThrowIfDue(Call::GetNext, n);  // a call that throws hands nothing out
        ++gets_;
        get_threads_.push_back(std::this_thread::get_id());
        const int length = plan_ ? plan_(n, size) : size;
        if (length < 0) return {nullptr, 0};
        auto storage = std::make_unique<unsigned char[]>(static_cast<std::size_t>(std::max(size, 1)));
        unsigned char* p = storage.get();
        outstanding_[p] = std::move(storage);
        return {p, length};
    }

    void Commit(std::tuple<unsigned char*, int> buffer) override {
        std::lock_guard lock(mutex_);
        auto [p, count] = buffer;
        if (keep_data_) chunks_.emplace_back(p, p + count);
        Return(p);
        ++commits_;
        committed_bytes_ += count;
        if (count == 0) ++empty_commits_;
        // The buffer came back before the failure: a Commit that throws has still taken it.
        ThrowIfDue(Call::Commit, commits_ - 1);
    }

    void Discard(std::tuple<unsigned char*, int> buffer) override {
        std::lock_guard lock(mutex_);
        Return(std::get<0>(buffer));
        ++discards_;
    }

    bool AbortRequested() override {
        {
            std::lock_guard lock(mutex_);
            ThrowIfDue(Call::AbortRequested, abort_questions_++);
        }
        return abort_on_short_;
    }
    void OnSubmitted() override {
        const int n = submitted_notices_++;
        std::lock_guard lock(mutex_);
        ThrowIfDue(Call::OnSubmitted, n);
    }

    // Call `n` (0-based) of `call` throws std::runtime_error(text).
    void FailAt(Call call, int n, std::string text) {
        std::lock_guard lock(mutex_);
        failure_ = Failure{call, n, std::move(text)};
    }

    void SetAbortOnShort(bool v) { abort_on_short_ = v; }
    void KeepData(bool v) { keep_data_ = v; }

    int Gets() const { std::lock_guard lock(mutex_); return gets_; }
    int Commits() const { std::lock_guard lock(mutex_); return commits_; }
    int Discards() const { std::lock_guard lock(mutex_); return discards_; }
    int EmptyCommits() const { std::lock_guard lock(mutex_); return empty_commits_; }
    long long CommittedBytes() const { std::lock_guard lock(mutex_); return committed_bytes_; }
    std::size_t Outstanding() const { std::lock_guard lock(mutex_); return outstanding_.size(); }
    int DoubleReturns() const { std::lock_guard lock(mutex_); return double_returns_; }
    int SubmittedNotices() const { return submitted_notices_.load(); }
    std::vector<std::vector<uint8_t>> Chunks() const { std::lock_guard lock(mutex_); return chunks_; }

private:
    struct Failure {
        Call call;
        int n;
        std::string text;
    };

    void Return(unsigned char* p) {
        if (outstanding_.erase(p) == 0) ++double_returns_;
    }

    // Caller holds the mutex.
    void ThrowIfDue(Call call, int n) const {
        if (failure_ && failure_->call == call && failure_->n == n) throw std::runtime_error(failure_->text);
    }

    Plan plan_;
    // Guards everything below; the engine calls in from the event thread and the caller's.
    mutable std::mutex mutex_;
    std::map<unsigned char*, std::unique_ptr<unsigned char[]>> outstanding_;
    std::vector<std::thread::id> get_threads_;
    std::vector<std::vector<uint8_t>> chunks_;
    int gets_ = 0;
    int commits_ = 0;
    int discards_ = 0;
    int empty_commits_ = 0;
    int double_returns_ = 0;
    int abort_questions_ = 0;
    int get_calls_ = 0;
    std::optional<Failure> failure_;
    long long committed_bytes_ = 0;
    bool keep_data_ = false;
    std::atomic<bool> abort_on_short_{true};
    std::atomic<int> submitted_notices_{0};
};

}  // namespace vexo_test

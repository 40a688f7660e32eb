// The part that the sorted and binned handlers share: their parallel pipeline with the two
// tasks that run it and deliver its outputs, the stop protocol and the failure record.
//
// Threads: the acquisition's consumer thread calls Push and Stop (and the handler's
// destructor runs only after that thread has let the handler go); the pipeline task runs
// parallel_pipeline; the delivery task pops the outputs and calls `deliver`, so the data
// callback runs there, in the order of the received buffers.
//
// Stop: Stop() queues the stop entry, then waits for the pipeline task and then for the
// delivery task. Both always end: the pipeline's output always ends with a final record
// (the stop output, or the end record after a failure), and a failing delivery cancels the
// pipeline and closes the output queue so that nothing waits on the other side. Buffers
// still queued behind a failure are dropped and counted.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "Tpx3Pipeline/parallel/data_entry_step.hpp"
#include "Tpx3Pipeline/parallel/entry_kind.hpp"
#include "vexo_base/exception_text.hpp"
#include "vexo_base/failure_log.hpp"
#include "vexo_log/log.hpp"
#include "vexo_pipeline/data_handlers.hpp"

namespace vexo_pipeline {

namespace detail {

inline bool IsReady(const std::future<void>& task) {
    return task.valid() && task.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace detail

template <typename Pipeline>
class AsyncPipelineRunner {
public:
    using Output = typename Pipeline::Output;
    using Deliver = std::function<void(Output&)>;

    // Starts the pipeline task, then the delivery task. `deliver` must stay callable until
    // Stop() has returned (the handler declares what it captures before the runner).
    AsyncPipelineRunner(Pipeline&& pipeline, Deliver deliver)
        : pipeline_(std::move(pipeline)), deliver_(std::move(deliver)) {
        pipelineTask_ = std::async(std::launch::async, [this] { RunPipeline(); });
        try {
            consumerTask_ = std::async(std::launch::async, [this] { RunDelivery(); });
        } catch (...) {
            pipeline_.Cancel();
            pipelineTask_.wait();
            throw;
        }
    }

    AsyncPipelineRunner(const AsyncPipelineRunner&) = delete;
    AsyncPipelineRunner& operator=(const AsyncPipelineRunner&) = delete;

    ~AsyncPipelineRunner() { Stop(); }

    // Queues one received buffer; waits while the pipeline's input is full. Returns false,
    // releasing the buffer, when the pipeline no longer takes input (stopped or failed).
    bool Push(DataBuffer buffer, int size, bool last) {
        if (stopRequested_.load(std::memory_order_acquire)) return false;
        Tpx3Pipeline::DataEntryStep::DataEntry entry{
            last ? Tpx3Pipeline::kEntryLast : Tpx3Pipeline::kEntryData, std::shared_ptr<std::byte>(std::move(buffer)),
            size};
        if (pipeline_.Input().Push(std::move(entry))) return true;
        // The pipeline may still be winding down: name the cause here, so that the first
        // failure recorded says why data are lost.
        const auto cause = pipeline_.Failure();
        failures_.Record(cause ? "Buffer dropped after the acquisition pipeline failed: " +
                                     vexo::DescribeException(cause)
                               : std::string("Buffer dropped: the acquisition pipeline has ended"));
        return false;
    }

    // Queues the stop and waits until both tasks have ended. Later calls only wait.
    void Stop() {
        if (!stopRequested_.exchange(true, std::memory_order_acq_rel)) pipeline_.Stop();
        if (pipelineTask_.valid()) pipelineTask_.wait();
        if (consumerTask_.valid()) consumerTask_.wait();
    }

    // The pipeline's steps are fixed once the runner is built; what they share with the
    // delivery must guard itself.
    Pipeline& GetPipeline() { return pipeline_; }

    bool StopRequested() const { return stopRequested_.load(std::memory_order_acquire); }
    bool PipelineFinished() const { return detail::IsReady(pipelineTask_); }
    bool DeliveryFinished() const { return detail::IsReady(consumerTask_); }
    FailureSummary GetFailures() const { return failures_.Summary(); }

private:
    void RunPipeline() {
        vexo::log::SetThreadName("Pipeline");
        try {
            pipeline_.Start();
        } catch (...) {
            const std::string message = vexo::DescribeException(std::current_exception());
            VEXO_LOG_ERROR("Acquisition pipeline failed: {}", message);
            failures_.Record(message);
        }
    }

    void RunDelivery() {
        vexo::log::SetThreadName("Delivery");
        auto& queue = pipeline_.OutputQueueRef();
        while (auto out = queue.Pop()) {
            const std::uint8_t kind = out->kind;
            if (kind == Tpx3Pipeline::kEntryEnd) return;  // ended without a stop: nothing to deliver
            try {
                deliver_(*out);
            } catch (...) {
                const std::string message = vexo::DescribeException(std::current_exception());
                VEXO_LOG_ERROR("Data callback failed, the acquisition's deliveries end here: {}", message);
                failures_.Record(message);
                // Nobody will take the outputs any more: end the pipeline and let its
                // writer go without waiting on this queue.
                pipeline_.Cancel();
                queue.Close();
                return;
            }
            if (kind == Tpx3Pipeline::kEntryStop) return;
        }
    }

    Pipeline pipeline_;
    Deliver deliver_;
    vexo::FailureLog failures_;
    std::atomic<bool> stopRequested_{false};
    std::future<void> pipelineTask_;
    std::future<void> consumerTask_;
};

}  // namespace vexo_pipeline

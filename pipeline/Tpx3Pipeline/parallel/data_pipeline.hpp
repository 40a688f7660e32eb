// A chain of steps run by oneTBB's parallel_pipeline between two bounded queues.
//
// The first step is always DataEntryStep (bound to the input queue), the last step pushes
// its records into the output queue. Start() runs the chain on the calling thread until the
// stop entry has passed it; Stop() queues the stop. The one promise the consumer of the
// output queue relies on: after Start() has returned, by any path, the output queue holds
// a final record (kind 3 from the stop, or kind 4 when the chain ended without passing the
// stop), unless the output queue was closed by its reader. So a reader that pops until a
// final kind never waits forever.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_pipeline.h>
#include <oneapi/tbb/task_group.h>

#include "Tpx3Pipeline/parallel/blocking_queue.hpp"
#include "Tpx3Pipeline/parallel/concurrency.hpp"
#include "Tpx3Pipeline/parallel/data_entry_step.hpp"
#include "Tpx3Pipeline/parallel/entry_kind.hpp"
#include "Tpx3Pipeline/parallel/pipeline_guard.hpp"

namespace Tpx3Pipeline {

template <typename... Steps>
class DataPipeline {
    static_assert(sizeof...(Steps) >= 2, "a pipeline has a source and a final step");
    using StepTuple = std::tuple<Steps...>;
    using FirstStep = std::tuple_element_t<0, StepTuple>;
    using LastStep = std::tuple_element_t<sizeof...(Steps) - 1, StepTuple>;
    static_assert(std::is_same_v<FirstStep, DataEntryStep>, "the source is DataEntryStep");

public:
    using InputQueue = DataEntryStep::InputQueue;
    using Output = typename LastStep::Output;
    using OutputQueue = typename LastStep::OutputQueue;

    // Outputs can hold a decoded buffer each (about 10 MB in the sorted mode); the consumer
    // only hands them to the callback. One queued output keeps it busy: while it delivers
    // one, the next waits here and the final step holds a third, so a deeper queue would
    // only hold more decoded arrays. A full queue makes the final step wait, which holds back
    // the whole chain, as a full input does.
    static constexpr std::size_t kOutputDepth = 1;

    // The first family's full transfer at SuperSpeed: the blocks a pipeline takes unless it is
    // told their size (SetFullBlockBytes).
    static constexpr std::size_t kDefaultFullBlockBytes = 3'870'720;
    // The most the blocks in flight may hold at once (see MaxTokens): with full SuperSpeed
    // blocks, nine tokens.
    static constexpr std::size_t kBlocksInFlightBytes = std::size_t{130} << 20;

    // The steps are built from one ConstructorArgs each, in chain order; the caller binds
    // the first to `input` and the last to `output`.
    DataPipeline(std::unique_ptr<InputQueue> input, std::unique_ptr<OutputQueue> output,
                 typename Steps::ConstructorArgs... args)
        : input_(std::move(input)),
          output_(std::move(output)),
          steps_(CreatePipelineSteps(std::move(args)...)),
          guard_(std::make_unique<PipelineGuard>([queue = input_.get()] { queue->Close(); })) {
        std::apply([this](auto&... step) { (step.AttachGuard(*guard_), ...); }, *steps_);
        chain_ = CreateFilterChain();
    }

    DataPipeline(DataPipeline&&) noexcept = default;
    DataPipeline& operator=(DataPipeline&&) = delete;
    DataPipeline(const DataPipeline&) = delete;
    DataPipeline& operator=(const DataPipeline&) = delete;

    // Runs the chain until the stop entry has passed it, the pipeline is cancelled, or a
    // step fails; a step's failure is rethrown here once every record in flight has been
    // released. Call once.
    void Start() {
        try {
            if (!guard_->Halted()) {
                oneapi::tbb::task_group_context context;
                oneapi::tbb::parallel_pipeline(MaxTokens(fullBlockBytes_), chain_, context);
            }
            [[maybe_unused]] FilterHandOff handOff;  // what the filters did is visible from here
        } catch (...) {
            guard_->Fail(std::current_exception());
        }
        const bool stopPassed = std::get<0>(*steps_).Stopped() && !guard_->Halted();
        // Nobody reads the input queue any more: refuse further pushes so that no writer
        // waits on a queue without a reader.
        input_->Close();
        if (!stopPassed) output_->Push(Output::End());
        if (auto failure = guard_->Failure()) std::rethrow_exception(failure);
    }

    // Queues the stop and the end entry. Returns false when the input queue no longer
    // accepts entries (the pipeline has ended or been cancelled).
    bool Stop() {
        const bool stopped = input_->Push(DataEntryStep::DataEntry{kEntryStop, nullptr, 0});
        input_->Push(DataEntryStep::DataEntry{kEntryEnd, nullptr, 0});
        return stopped;
    }

    // Ends the pipeline early: no further input is taken, records in flight are dropped, and
    // Start() returns after pushing the end record. Callable from any thread.
    void Cancel() { guard_->Halt(); }

    // The first failure of a step, as soon as it has happened (Start rethrows it later).
    std::exception_ptr Failure() const { return guard_->Failure(); }

    // The size of the full received buffers the pipeline will take, which bounds its tokens.
    void SetFullBlockBytes(std::size_t bytes) { fullBlockBytes_ = bytes; }

    InputQueue& Input() { return *input_; }
    OutputQueue& OutputQueueRef() { return *output_; }
    StepTuple& GetSteps() { return *steps_; }

    // One block in flight per thread that can work on one: more tokens only hold more
    // decoded arrays without adding speed. Follows the machine's hardware threads, or a lower
    // limit set on oneTBB's parallelism. When the packets are decoded in the parallel
    // pre-sort, two more let the serial steps after it work on older blocks while every
    // thread decodes.
    //
    // And no more than the memory allows: a token holds a received buffer of up to
    // `fullBlockBytes` until its packets are decoded, then the array they decode into (16
    // bytes for each 6-byte packet) until the sorter or the binning lets it go, and both for
    // a moment in between. With full SuperSpeed blocks (3.9 MB, decoded 10.3 MB) the memory
    // bounds the tokens to nine. Eight threads want more than seven: a block that takes long
    // in a parallel step holds the ones behind it at the next in-order step, and with seven
    // a thread then stays idle. On the development host binned packets at eight threads went
    // from about 3.5 to 3.9 times their one-thread rate with nine. The sorted mode, fed as
    // fast as it takes buffers in the whole-acquisition benchmark, peaks at 236 MB resident
    // (243 MB after every other mode ran in the same process); ten tokens add about 22 MB,
    // too close to what an acquisition may take for little more speed. Small blocks
    // keep the thread bound. Never fewer than two, so that a serial step always has a block
    // while the next one is read.
    static std::size_t MaxTokens(std::size_t fullBlockBytes = kDefaultFullBlockBytes) {
        const unsigned hardware = std::thread::hardware_concurrency();
        std::size_t n = hardware == 0 ? 8 : hardware;
        n = std::max<std::size_t>(std::min(n, PipelineThreads()), 2);
        if (DecodeInParallel()) n += 2;
        constexpr std::size_t kRawPacketBytes = 6, kDecodedPacketBytes = 16;
        const std::size_t perToken = fullBlockBytes + fullBlockBytes / kRawPacketBytes * kDecodedPacketBytes;
        if (perToken == 0) return n;
        return std::min(n, std::max<std::size_t>(kBlocksInFlightBytes / perToken, 2));
    }

private:
    static std::unique_ptr<StepTuple> CreatePipelineSteps(typename Steps::ConstructorArgs&&... args) {
        return std::make_unique<StepTuple>(std::move(args)...);
    }

    oneapi::tbb::filter<void, void> CreateFilterChain() {
        return std::apply([](auto&... step) { return (... & step.CreateFilter()); }, *steps_);
    }

    std::unique_ptr<InputQueue> input_;
    std::unique_ptr<OutputQueue> output_;
    std::unique_ptr<StepTuple> steps_;
    std::unique_ptr<PipelineGuard> guard_;
    oneapi::tbb::filter<void, void> chain_;
    std::size_t fullBlockBytes_ = kDefaultFullBlockBytes;
};

}  // namespace Tpx3Pipeline

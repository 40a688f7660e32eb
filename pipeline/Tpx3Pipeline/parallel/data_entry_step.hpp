// The source of the parallel pipeline: takes the received buffers out of the input queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <oneapi/tbb/parallel_pipeline.h>

#include "Tpx3Pipeline/parallel/blocking_queue.hpp"
#include "Tpx3Pipeline/parallel/entry_kind.hpp"
#include "Tpx3Pipeline/parallel/pipeline_guard.hpp"

namespace Tpx3Pipeline {

namespace Common {

// One input entry as it leaves the source filter.
struct DataEntryOutput {
    std::uint8_t kind = kEntryData;
    std::shared_ptr<std::byte> data;
    int size = 0;
};

}  // namespace Common

class DataEntryStep : public GuardedStep {
public:
    struct DataEntry {
        std::uint8_t kind = kEntryData;
        // Made from the received buffer with the buffer's own deleter, so the stream's
        // release function frees it when the last filter lets go.
        std::shared_ptr<std::byte> data;
        int size = 0;
    };

    // The pipeline takes a buffer whenever one of its tokens is free, and each token already
    // holds one: the queue only has to cover the moment between a token freeing and the next
    // push. One buffer does that, with the one the pushing thread holds while it waits and
    // those the stream queues before it; more would only hold raw data (3,870,720 bytes a
    // full buffer) while the pipeline is behind. A full queue makes the pushing thread wait,
    // and that wait holds back the stream's transfers, so the device waits for the host.
    static constexpr std::size_t kInputDepth = 1;
    using InputQueue = BlockingQueue<5000, DataEntry>;

    struct ConstructorArgs {
        InputQueue& queue;
    };

    explicit DataEntryStep(ConstructorArgs args) : queue_(args.queue) {}
    DataEntryStep(const DataEntryStep&) = delete;
    DataEntryStep& operator=(const DataEntryStep&) = delete;

    oneapi::tbb::filter<void, Token<Common::DataEntryOutput>> CreateFilter();

    // Whether the stop entry has left the source (read once the pipeline has ended).
    bool Stopped() const { return stopped_; }

private:
    std::unique_ptr<Common::DataEntryOutput> Next(oneapi::tbb::flow_control& control);

    InputQueue& queue_;
    bool stopped_ = false;  // only the serial source filter touches it while running
};

}  // namespace Tpx3Pipeline

// The two ends of an acquisition's data path. The producer runs the bulk stream's receive
// operation, whose completions queue each filled buffer; the consumer takes the buffers out
// in arrival order and hands each to the acquisition's handler. The device model runs
// Produce and one Consume operation on two threads of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "vexo_base/failure_log.hpp"
#include "vexo_pipeline/data_handlers.hpp"
#include "vexo_usbdev/data_stream_base.hpp"

namespace vexo_impl {

class IDataProducerConsumer {
public:
    using ReceiveOperation = std::function<std::size_t(vexo_usbdev::DataStreamBase::ReceiveCallbacks)>;

    // Runs `receive` with callbacks that queue the buffers; returns the bytes it received.
    // Rethrows what `receive` threw, after marking the production done.
    virtual std::size_t Produce(ReceiveOperation receive) = 0;
    // Hand every queued buffer to the handler until production is done and the queue is
    // empty. A buffer whose handler throws is logged, counted and dropped; the loop goes on.
    // Returns the bytes taken from the queue.
    virtual std::size_t ConsumeTpx1(std::shared_ptr<vexo_pipeline::ITpx1DataHandler> handler) = 0;
    virtual std::size_t ConsumeTpx3(std::shared_ptr<vexo_pipeline::ITpx3DataHandler> handler) = 0;
    // Returns once the stream has queued its transfers or production has ended.
    virtual void WaitUntilProducerSubmitTransfers() = 0;
    virtual ~IDataProducerConsumer() = default;
    // The buffers the consumer dropped because their handler failed, with the first message.
    virtual vexo::FailureSummary GetConsumerFailures() const = 0;

    static std::shared_ptr<IDataProducerConsumer> Create();
};

}  // namespace vexo_impl

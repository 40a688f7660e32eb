// The two ends of an acquisition's data path. The producer runs the bulk stream's receive
// operation, whose completions queue each filled buffer; the consumer takes the buffers out
// in arrival order and hands each to the acquisition's handler. The device model runs
// Produce and one Consume operation on two threads of its own.
#pragma once

#include <chrono>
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
    // From now on the stream's completions queue their buffers without waiting for the
    // consumer to make room (an abort or a close must not wait for a stalled consumer).
    // Callable from any thread, also more than once.
    virtual void StopWaitingForRoom() = 0;

    // What the queue between the stream and the consumer may hold before a completion waits
    // for the consumer: two full first-family transfers. A buffer always enters an empty
    // queue, whatever its size.
    static constexpr std::size_t kQueuedBytesLimit = std::size_t{2} * 3'870'720;

    // The longest a completion waits for room. The consumer normally frees room within one
    // buffer's handling; this only matters when it cannot, for example while a data callback
    // itself waits for a request that the stream's thread would complete. The buffer is then
    // queued anyway: a late buffer costs memory, a lost one data.
    static constexpr std::chrono::milliseconds kRoomWaitLimit{250};

    static std::shared_ptr<IDataProducerConsumer> Create(std::size_t queuedBytesLimit = kQueuedBytesLimit,
                                                         std::chrono::milliseconds roomWaitLimit = kRoomWaitLimit);
};

}  // namespace vexo_impl

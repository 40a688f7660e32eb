// The handlers an acquisition's consumer hands its received buffers to. One handler serves
// one acquisition (or one read-back); the factories make them by acquisition mode.
#pragma once

#include <cstddef>
#include <functional>

#include "vexo_base/data_buffer.hpp"
#include "vexo_base/failure_log.hpp"

namespace vexo_sdkcpp {
class IAcquisitionData;
}

namespace vexo_pipeline {

// A received buffer, freed by its own release function (the stream's, for USB buffers).
using vexo::DataBuffer;
// What a handler lost, as the end of the acquisition reports it.
using vexo::FailureSummary;

// The caller's data callback, as the context's callback table hands it out.
using DataCallback = std::function<void(vexo_sdkcpp::IAcquisitionData&)>;

// The first family's full bulk transfer: 252 packets of 15,360 bytes at SuperSpeed with a
// burst of 15. A shorter buffer ends a shutter. Streams whose endpoint has another packet
// size or burst have another full size, and the handlers are then told that one.
inline constexpr int kTpx3FullTransferBytes = 3'870'720;

// Timepix3 (first family) handler.
class ITpx3DataHandler {
public:
    virtual ~ITpx3DataHandler() = default;
    // Ownership of the buffer passes to the handler, which may keep it beyond the call.
    // Throws when the buffer cannot be handled; the buffer is then dropped.
    virtual void OnData(DataBuffer buffer, int size) = 0;
    // Failures the handler met away from OnData's caller (on its own threads or in deferred
    // deliveries). A buffer whose OnData threw is counted by the caller, not here.
    virtual FailureSummary GetFailures() const { return {}; }
};

// Timepix (second family) handler.
class ITpx1DataHandler {
public:
    virtual ~ITpx1DataHandler() = default;
    // The buffer stays with the caller and is valid during the call only.
    virtual void OnData(std::byte* data, int size) = 0;
};

}  // namespace vexo_pipeline

// What a bulk data stream hands to the acquisition it feeds: each filled buffer, with its
// ownership, and one notice that its transfers are queued (after which the device may start
// sending without data being lost).
#pragma once

#include <functional>

#include "vexo_base/data_buffer.hpp"

namespace vexo_usbdev {

class DataStreamBase {
public:
    // A received buffer, freed by the stream's own release function. First-family buffers
    // carry vexo::kPacketBufferHeadroom bytes in front of the first packet.
    using DataBuffer = vexo::DataBuffer;

    struct ReceiveCallbacks {
        // Called on the thread that completes transfers, once per buffer with data, in
        // completion order; the callee owns the buffer from then on.
        std::function<void(DataBuffer, int)> OnDataCallback;
        // Called on the receiving thread once the transfers are queued.
        std::function<void()> OnSubmittedCallback;
    };
};

}  // namespace vexo_usbdev

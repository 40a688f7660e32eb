// What a bulk data stream hands to the acquisition it feeds: each filled buffer, with its
// ownership, and one notice that its transfers are queued (after which the device may start
// sending without data being lost).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace vexo_usbdev {

class DataStreamBase {
public:
    // A received buffer, freed by the stream's own release function. First-family buffers
    // carry 32 bytes of headroom in front of the first packet.
    using DataBuffer = std::unique_ptr<std::byte, void (*)(std::byte*)>;

    struct ReceiveCallbacks {
        // Called on the thread that completes transfers, once per buffer with data, in
        // completion order; the callee owns the buffer from then on.
        std::function<void(DataBuffer, int)> OnDataCallback;
        // Called on the receiving thread once the transfers are queued.
        std::function<void()> OnSubmittedCallback;
    };
};

}  // namespace vexo_usbdev

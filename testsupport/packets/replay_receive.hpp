// A stand-in for a bulk stream's receive operation: it reports its transfers queued on the
// calling (producer) thread, then hands buffers over from a thread of its own, as the USB
// event thread does, and returns the bytes delivered.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <vector>

#include "vexo_usbdev/data_stream_base.hpp"

namespace vexo_test {

struct ReplayOptions {
    // Throw std::runtime_error("replay failed before submission") instead of queuing.
    bool failBeforeSubmit = false;
    // After this many buffers, stop and throw std::runtime_error("replay failed").
    std::size_t failAfterBuffers = std::numeric_limits<std::size_t>::max();
    // Pause between two buffers on the delivering thread.
    std::chrono::microseconds pause{0};
    // Called on the delivering thread once every buffer is delivered, before the receive
    // returns; tests use it to hold the producer until the consumer has been seen to wait.
    std::function<void()> afterLastBuffer;
};

using ReceiveFunction = std::function<std::size_t(vexo_usbdev::DataStreamBase::ReceiveCallbacks)>;

// Each element of `buffers` becomes one tracked buffer (test_buffers.hpp) when delivered.
ReceiveFunction ReplayReceive(std::vector<std::vector<std::byte>> buffers, ReplayOptions options = {});

}  // namespace vexo_test

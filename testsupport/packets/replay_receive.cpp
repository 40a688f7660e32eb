/*
 * Builds a receive function that replays stored buffers through the stream callbacks. Submission
 * is reported on the caller's thread, then a second thread delivers the data while the caller
 * waits for it to finish.
 */
#include "replay_receive.hpp"

#include <memory>
#include <stdexcept>
#include <thread>

#include "test_buffers.hpp"

namespace vexo_test {

ReceiveFunction ReplayReceive(std::vector<std::vector<std::byte>> buffers, ReplayOptions options) {
    // Copies of the returned function share one read-only set of buffers, and each call replays it
    // from the start.
    auto shared = std::make_shared<std::vector<std::vector<std::byte>>>(std::move(buffers));
    return [shared, options](vexo_usbdev::DataStreamBase::ReceiveCallbacks callbacks) -> std::size_t {
        if (options.failBeforeSubmit) throw std::runtime_error("replay failed before submission");
        callbacks.OnSubmittedCallback();
        std::size_t delivered = 0;
        bool failed = false;
        std::thread events([&] {
            std::size_t count = 0;
            for (const auto& bytes : *shared) {
                // Checked before delivery, so 2 hands over two buffers and fails at the third.
                if (count == options.failAfterBuffers) {
                    failed = true;
                    break;
                }
                if (count > 0 && options.pause.count() > 0) std::this_thread::sleep_for(options.pause);
                callbacks.OnDataCallback(MakeBuffer(bytes), static_cast<int>(bytes.size()));
                delivered += bytes.size();
                ++count;
            }
            if (!failed && options.afterLastBuffer) options.afterLastBuffer();
        });
        // Joining first makes the thread's writes to failed and delivered visible here, and lets
        // the error be thrown on the caller's thread.
        events.join();
        if (failed) throw std::runtime_error("replay failed");
        return delivered;
    };
}

}  // namespace vexo_test

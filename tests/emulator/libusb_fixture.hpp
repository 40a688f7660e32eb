// A libusb context over an emulator, with helpers that give every wait a time-out.
#pragma once

#include <libusb-1.0/libusb.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vexo_emu/emulator.hpp"

namespace vexo_emu::test {

// Closes a libusb handle.
struct HandleCloser {
    void operator()(libusb_device_handle* handle) const { libusb_close(handle); }
};
using Handle = std::unique_ptr<libusb_device_handle, HandleCloser>;

// What an asynchronous transfer's callback (OnDone) reports, on the thread handling events.
struct Completion {
    int done = 0;
    libusb_transfer_status status = LIBUSB_TRANSFER_ERROR;
    int actual = -1;
};

void LIBUSB_CALL OnDone(libusb_transfer* transfer);

// One asynchronous bulk or interrupt transfer with its own buffer, reporting to `completion`.
struct Transfer {
    std::vector<std::uint8_t> buffer;
    libusb_transfer* raw = libusb_alloc_transfer(0);
    Completion completion;

    Transfer(libusb_device_handle* handle, std::uint8_t endpoint, std::size_t length, bool interrupt,
             unsigned timeout_ms);
    ~Transfer() { libusb_free_transfer(raw); }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
};

class LibusbTest : public ::testing::Test {
protected:
    // Attach devices in the test body before calling StartLibusb (libusb scans at init).
    void StartLibusb();
    void TearDown() override;

    // The detectors libusb lists, in list order.
    std::vector<libusb_device*> Detectors();
    // Opens the detector with that serial (fails the test when it cannot).
    Handle Open(const std::string& serial);
    std::string StringDescriptor(libusb_device_handle* handle, std::uint8_t index);
    // Runs the event loop on this thread until `done()` (asked between rounds of events) or the
    // time-out; false on time-out. One thread at a time handles events.
    bool HandleEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Until *done (set by a completion callback) or the time-out.
    bool HandleEventsUntil(const int* done, std::chrono::milliseconds timeout) {
        return HandleEventsUntil([done] { return *done != 0; }, timeout);
    }

    Emulator emulator_;
    libusb_context* ctx_ = nullptr;
    libusb_device** list_ = nullptr;
    ssize_t list_size_ = 0;
};

}  // namespace vexo_emu::test

// A libusb context over an emulator, with helpers that give every wait a time-out.
#pragma once

#include <libusb-1.0/libusb.h>

#include <chrono>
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
    // Runs the event loop until *done or the time-out; false on time-out.
    bool HandleEventsUntil(const int* done, std::chrono::milliseconds timeout);

    Emulator emulator_;
    libusb_context* ctx_ = nullptr;
    libusb_device** list_ = nullptr;
    ssize_t list_size_ = 0;
};

}  // namespace vexo_emu::test

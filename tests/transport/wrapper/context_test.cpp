#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "cywrapper/device.hpp"

namespace {

// The event thread sleeps in libusb for up to a minute between events; stopping it must
// not depend on an event arriving, nor on hotplug support being there to wake it.
TEST(UsbContext, DestructionEndsTheEventThreadPromptly) {
    for (bool hotplug : {true, false}) {
        SCOPED_TRACE(hotplug);
        auto context = std::make_shared<cywrapper::cyusb::Context>(hotplug);
        // Let the event thread reach its wait inside libusb.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto destroy = std::async(std::launch::async, [c = std::move(context)]() mutable { c.reset(); });
        EXPECT_EQ(destroy.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    }
}

}  // namespace

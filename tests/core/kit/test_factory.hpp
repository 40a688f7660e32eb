// The transport's context factory as the C interface tests see it: a link-time replacement of
// vexo_cyusb::ContextFactory::CreateContext and CreateEnumContext, scripted through Factory().
// A test executable links this kit instead of CyUsbLib.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_services.hpp"
#include "vexo_cyusb/context_factory.hpp"

namespace kit {

struct TestFactory {
    // Called on every new FakeDevice before CreateContext hands it out.
    std::function<void(FakeDevice&)> prepare_device;
    // When set, CreateContext calls it instead of making a device (it may throw).
    std::function<std::unique_ptr<vexo_sdkcpp::IContext>()> make_context;
    // The devices every new enumeration context reports, and where its listing fails.
    std::vector<std::shared_ptr<FakeEnumerationData>> enum_devices;
    int enum_fail_after = -1;

    std::atomic<int> create_context_calls{0};
    std::atomic<int> create_enum_context_calls{0};
    std::atomic<int> devices_alive{0};
    std::atomic<int> enum_contexts_alive{0};
    // The last device made and the getters it was made with (valid while the device lives).
    FakeDevice* last_device = nullptr;
    std::optional<vexo_cyusb::ContextFactoryGetters> last_getters;

    void Reset();
};

TestFactory& Factory();

}  // namespace kit

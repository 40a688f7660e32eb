/*
 * Implements the context factory's two creation functions with fakes built from one process-wide
 * configuration. Tests fill in Factory() before contexts are created; calls are counted on entry,
 * and living fakes through their destruction hooks.
 */
#include "test_factory.hpp"

namespace kit {

TestFactory& Factory() {
    static TestFactory factory;
    return factory;
}

void TestFactory::Reset() {
    // The two alive counters are not reset here, because fakes still living will decrement them
    // later.
    prepare_device = nullptr;
    make_context = nullptr;
    enum_devices.clear();
    enum_fail_after = -1;
    create_context_calls = 0;
    create_enum_context_calls = 0;
    last_device = nullptr;
    last_getters.reset();
}

}  // namespace kit

namespace vexo_cyusb {

std::unique_ptr<vexo_sdkcpp::IContext> ContextFactory::CreateContext(ContextFactoryGetters getters) {
    kit::TestFactory& f = kit::Factory();
    ++f.create_context_calls;
    f.last_getters = getters;
    // A custom context is not counted in devices_alive and leaves last_device unchanged.
    if (f.make_context) return f.make_context();
    auto device = std::make_unique<kit::FakeDevice>();
    ++f.devices_alive;
    device->on_destroy = [&f] { --f.devices_alive; };
    if (f.prepare_device) f.prepare_device(*device);
    f.last_device = device.get();
    return device;
}

std::unique_ptr<vexo_sdkcpp::IContext> ContextFactory::CreateEnumContext() {
    kit::TestFactory& f = kit::Factory();
    ++f.create_enum_context_calls;
    auto context = std::make_unique<kit::FakeEnumContext>();
    context->devices = f.enum_devices;
    context->fail_after = f.enum_fail_after;
    ++f.enum_contexts_alive;
    context->on_destroy = [&f] { --f.enum_contexts_alive; };
    return context;
}

}  // namespace vexo_cyusb

/*
 * Gives a test its own context and checks that nothing created through it survives. SetUp resets
 * the shared factory before the context is made, and TearDown reads the live counts after deleting
 * the context but before the next reset. OpenDevice opens through the C interface, then takes the
 * resulting fake from the factory so the test can script it.
 */
#include "context_fixture.hpp"

#include "vexo/logging.h"

namespace kit {

namespace {
// Tests read log lines through vexo_test::LogCapture; the context's own delivery stays quiet.
void DropLine(const char*, enum Severity, void*) {}
}  // namespace

void ContextTest::SetUp() {
    Factory().Reset();
    ctx = vexo_ctx_new();
    ASSERT_NE(ctx, nullptr);
    vexo_log_frmt format{false, false, false, true};
    vexo_log_set_func(ctx, DropLine, nullptr, &format);
}

void ContextTest::TearDown() {
    if (ctx != nullptr) {
        EXPECT_EQ(vexo_ctx_delete(ctx), 0);
    }
    ctx = nullptr;
    EXPECT_EQ(Factory().devices_alive.load(), 0) << "a device outlived its context";
    EXPECT_EQ(Factory().enum_contexts_alive.load(), 0) << "an enumeration context leaked";
    Factory().Reset();
}

FakeDevice& ContextTest::OpenDevice(const char* locator) {
    const int code = vexo_dev_open(ctx, locator);
    EXPECT_EQ(code, 0) << LastError();
    FakeDevice* device = Factory().last_device;
    // EXPECT_EQ records a failure and carries on, so a failed open gets this far; a reference
    // cannot stand for a missing device.
    if (device == nullptr) throw std::logic_error("vexo_dev_open made no device");
    // Drops what opening recorded, so a test's call checks start empty.
    device->script.ClearCalls();
    return *device;
}

std::string ContextTest::LastError() { return LastErrorOf(ctx); }

std::string LastErrorOf(vexo_ctx_t* ctx) {
    const char* message = nullptr;
    const int code = vexo_ctx_get_last_error(ctx, &message);
    EXPECT_EQ(code, 0);
    return message != nullptr ? message : "<null>";
}

}  // namespace kit

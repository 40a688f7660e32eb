// A fresh context per test, with the test factory reset, and helpers to open a scripted
// device on it and read its last-error text.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "fake_services.hpp"
#include "test_factory.hpp"
#include "vexo/device_context.h"

namespace kit {

class ContextTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Opens a FakeDevice on ctx (through vexo_dev_open and the test factory); the context
    // owns it until vexo_dev_close or vexo_ctx_delete.
    FakeDevice& OpenDevice(const char* locator = "usb:sn:KIT0001");

    // vexo_ctx_get_last_error of ctx.
    std::string LastError();

    vexo_ctx_t* ctx = nullptr;
};

// The last-error text of any context.
std::string LastErrorOf(vexo_ctx_t* ctx);

}  // namespace kit

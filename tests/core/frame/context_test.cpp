// The context handle: creation, the order of destruction, and the version.
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "context_fixture.hpp"
#include "fake_services.hpp"
#include "test_factory.hpp"
#include "vexo/acquisition.h"
#include "vexo/device_context.h"
#include "vexo/version_info.h"
#include "vexo_log/log.hpp"
#include "vexo_sdkcpp/handles.hpp"

namespace {

using namespace std::chrono_literals;

// Threads of this process named "Logger".
int LoggerThreads() {
    int n = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "Logger") ++n;
    }
    closedir(dir);
    return n;
}

TEST(ContextLifetime, NewStartsTheLoggerThreadAndDeleteJoinsIt) {
    const int before = LoggerThreads();
    vexo::log::SetStderrVerbosity(vexo::log::kVerbosityInfo);
    vexo_ctx_t* ctx = vexo_ctx_new();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(vexo::log::StderrVerbosity(), vexo::log::kVerbosityOff)
        << "the facade's own standard-error output is off while a context exists";
    // The thread names itself once it runs.
    for (int i = 0; i < 500 && LoggerThreads() == before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(LoggerThreads(), before + 1);
    EXPECT_EQ(vexo_ctx_delete(ctx), 0);
    // A joined thread can still be listed for a moment: the kernel wakes the joiner when the
    // thread releases its memory, and removes its task entry a little later. A logger that was
    // left running stays listed.
    for (int i = 0; i < 200 && LoggerThreads() != before; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(LoggerThreads(), before) << "vexo_ctx_delete returned with the logger still running";
}

TEST(ContextLifetime, DeleteOfNullIsMinusFive) { EXPECT_EQ(vexo_ctx_delete(nullptr), -5); }

TEST(ContextVersion, WritesTheProjectVersionAndSkipsNullPointers) {
    int major = -1, minor = -1, patch = -1;
    vexo_version(&major, &minor, &patch);
    EXPECT_EQ(std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch),
              VEXO_PROJECT_VERSION);
    EXPECT_EQ(major, 0);
    EXPECT_EQ(minor, 2);
    EXPECT_EQ(patch, 1);

    int only_minor = -1;
    vexo_version(nullptr, &only_minor, nullptr);
    EXPECT_EQ(only_minor, 2);
    vexo_version(nullptr, nullptr, nullptr);  // writes nothing, must not crash
}

// The device model's threads use the callback tables and the logger until the implementation
// is destroyed, so the implementation goes first.
void CountCall(vexo_acq_t*, void* user_data) { ++*static_cast<int*>(user_data); }

TEST(ContextLifetime, DeleteDestroysTheImplementationBeforeTablesAndLogger) {
    kit::Factory().Reset();
    vexo_ctx_t* ctx = vexo_ctx_new();
    ASSERT_NE(ctx, nullptr);
    int calls = 0;
    ASSERT_EQ(vexo_acq_set_data_callback(ctx, "1", CountCall, &calls), 0);
    bool logger_alive_at_destruction = false;
    kit::Factory().prepare_device = [&](kit::FakeDevice& device) {
        device.on_destroy = [&, ctx] {
            --kit::Factory().devices_alive;
            logger_alive_at_destruction = vexo::GetLogger(*ctx) != nullptr;
            // A device thread delivering its last buffer while the context goes away.
            auto& provider = kit::Factory().last_getters->GetAcquisitionCallbackProvider();
            kit::FakeAcquisitionData data;
            provider.GetAcqCallbackForChannel("1")(data);
        };
    };
    ASSERT_EQ(vexo_dev_open(ctx, "usb:sn:1"), 0);
    ASSERT_EQ(vexo_ctx_delete(ctx), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(logger_alive_at_destruction);
    EXPECT_EQ(kit::Factory().devices_alive, 0);
    kit::Factory().Reset();
}

TEST(ContextLifetime, DeleteWaitsForATableOperationInProgress) {
    vexo_ctx_t* ctx = vexo_ctx_new();
    ASSERT_NE(ctx, nullptr);
    std::unique_lock table_lock(vexo::GetMutexRef(*ctx));
    auto deleted = std::async(std::launch::async, [ctx] { return vexo_ctx_delete(ctx); });
    EXPECT_EQ(deleted.wait_for(200ms), std::future_status::timeout)
        << "vexo_ctx_delete did not wait for the context mutex";
    table_lock.unlock();
    table_lock.release();  // the mutex dies with the context
    ASSERT_EQ(deleted.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(deleted.get(), 0);
}

}  // namespace

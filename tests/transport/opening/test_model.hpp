// A minimal device model registered for all eight device types through the model factories,
// so that opening, identification and closing run end to end; and a fixture with an emulator.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_kit/time_limit.hpp"
#include "vexo_cyusb/transport_context.hpp"
#include "vexo_emu/emulator.hpp"
#include "vexo_sdkcpp/callback_providers.hpp"
#include "vexo_usbdev/device_base.hpp"
#include "vexo_usbdev/identification_impl.hpp"
#include "vexo_usbdev/library_getters.hpp"

namespace opening_test {

using namespace std::chrono_literals;
using vexo_usbdev::DeviceType;
using vexo_usbdev::factory::LibraryGetters;

// Connects a recording device model to the library's model factories and runs it against emulated
// hardware. SetUp clears one process-wide log, registers a factory for each type in this array and
// starts the emulator; Attach then adds devices and Open builds and opens a context on a locator.
// A model made along the way writes its type and getters into the log and reads its worker
// functions and interface answers from it, so a test fills those in before the step that needs
// them. One mutex guards the log, because worker threads and the test may both reach it.
constexpr DeviceType kAllTypes[] = {DeviceType::brindak_v2_x, DeviceType::brindak_v3_0, DeviceType::kolp_v2_0_1,
                                    DeviceType::brindak_v3_1, DeviceType::brindak_v3_2, DeviceType::brindak_v3_3,
                                    DeviceType::kolp_v2_1_0, DeviceType::kolp_v2_1_1};

// What the models made by the registered factories report to the test.
struct ModelLog {
    std::mutex mutex;
    std::vector<DeviceType> created;
    int initialised = 0;
    int destroyed = 0;
    // Overwritten by each new model, so after several creations it holds the getters of the last
    // one, while created keeps every type in order.
    std::optional<LibraryGetters> getters;
    // Started by Initialise on threads the model owns and joins when it is destroyed.
    std::vector<std::function<void(LibraryGetters&)>> workers;
    std::function<vexo_sdkcpp::IServiceBase*(const std::type_info&)> answer;
};

// The function-local static is built on first use and shared by every file that includes this
// header. Its contents outlive a single test, which is why the fixture resets them.
inline ModelLog& Log() {
    static ModelLog log;
    return log;
}

class RecordingModel final : public vexo_usbdev::IDeviceBase {
public:
    explicit RecordingModel(DeviceType type, LibraryGetters getters) : getters_(std::move(getters)) {
        std::lock_guard lock(Log().mutex);
        Log().created.push_back(type);
        Log().getters = getters_;
    }
    ~RecordingModel() override {
        // Joining comes before taking the lock: a worker that itself needs the log's mutex could
        // otherwise never finish. It must also come before the members go, since the workers use
        // getters_ and destroying a joinable thread ends the program.
        for (auto& t : threads_) t.join();
        std::lock_guard lock(Log().mutex);
        ++Log().destroyed;
    }
    vexo_sdkcpp::IServiceBase* GetInterfaceImplementation(const std::type_info& type) override {
        std::lock_guard lock(Log().mutex);
        // The answer function runs with the log's mutex held, so it must not lock that mutex
        // again, for instance through Getters(). With no function set, the result is null for
        // every interface.
        return Log().answer ? Log().answer(type) : nullptr;
    }
    void Initialise() override {
        std::vector<std::function<void(LibraryGetters&)>> workers;
        {
            std::lock_guard lock(Log().mutex);
            ++Log().initialised;
            // Copied so that the lock is released before any thread starts.
            workers = Log().workers;
        }
        // Each thread keeps its own copy of w, because the local vector is gone once this method
        // returns; getters_ is one object shared by all workers.
        for (auto& w : workers) threads_.emplace_back([this, w] { w(getters_); });
    }

private:
    LibraryGetters getters_;
    std::vector<std::thread> threads_;
};

// Hands out empty functions for every channel and event; calling one throws
// std::bad_function_call, so a user has to test it first.
struct NoCallbacks : vexo_sdkcpp::IAcquisitionCallbackProvider, vexo_sdkcpp::IMonitorCallbackProvider {
    std::function<void(vexo_sdkcpp::IAcquisitionData&)> GetAcqCallbackForChannel(std::string_view) override {
        return {};
    }
    std::function<void(vexo_sdkcpp::IMonitorData&)> GetMonitorCallbackForValueChangedEvent(std::string_view) override {
        return {};
    }
    std::function<void(vexo_sdkcpp::IMonitorData&)> GetMonitorCallbackForAvailabilityChangedEvent(
        std::string_view) override {
        return {};
    }
};

// Registers the recording model for every type while it lives, with an emulator.
class EmulatedDetector : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard lock(Log().mutex);
            Log().created.clear();
            Log().initialised = Log().destroyed = 0;
            Log().getters.reset();
            Log().workers.clear();
            Log().answer = nullptr;
        }
        for (DeviceType type : kAllTypes)
            vexo_usbdev::factory::RegisterModelFactory(type, [type](LibraryGetters g) {
                return std::make_unique<RecordingModel>(type, std::move(g));
            });
        emulator_ = std::make_unique<vexo_emu::Emulator>();
    }
    void TearDown() override {
        // The context goes before the emulator, so it does not outlive the devices it was opened
        // on.
        context_.reset();
        emulator_.reset();
        for (DeviceType type : kAllTypes) vexo_usbdev::factory::RegisterModelFactory(type, {});
        std::lock_guard lock(Log().mutex);
        Log().getters.reset();
        Log().workers.clear();
        Log().answer = nullptr;
    }

    vexo_emu::Device& Attach(int type, std::string serial, std::function<void(vexo_emu::DeviceProfile&)> edit = {}) {
        vexo_emu::DeviceProfile profile;
        profile.device_type = type;
        profile.serial = std::move(serial);
        // Runs after type and serial are set, so the edit can read or replace both.
        if (edit) edit(profile);
        return emulator_->Attach(profile);
    }

    // A transport context opened on the locator, with short identification delays.
    vexo_cyusb::Context& Open(std::string locator) {
        // On a second call the new context is built before the old one is destroyed, and
        // references returned earlier become invalid.
        context_ = std::make_unique<vexo_cyusb::Context>(vexo_cyusb::ContextFactoryGetters{
            [locator] { return locator; },
            [this]() -> vexo_sdkcpp::IAcquisitionCallbackProvider& { return callbacks_; },
            [this]() -> vexo_sdkcpp::IMonitorCallbackProvider& { return callbacks_; }},
            vexo_usbdev::LibraryDeviceModels());
        context_->SetInspectorDelays({1, 20});
        context_->DevOpen();
        return *context_;
    }

    LibraryGetters Getters() {
        std::lock_guard lock(Log().mutex);
        // A non-fatal check, since an ASSERT cannot be used in a function that returns a value;
        // the default getters let the test carry on to its end.
        EXPECT_TRUE(Log().getters.has_value());
        return Log().getters.value_or(LibraryGetters{});
    }

    // Declared before the context, so it is destroyed after it; the context's getters return
    // references to this object.
    NoCallbacks callbacks_;
    std::unique_ptr<vexo_emu::Emulator> emulator_;
    std::unique_ptr<vexo_cyusb::Context> context_;
};

using vexo_test::FinishWithin;

}  // namespace opening_test

// Device models made of the services under test, registered for every device type through the
// model factories, so that the services are reached through the C interface as a host reaches
// them: a test supplies the services (built over the opened device's getters), the fixture
// attaches emulated detectors and opens them on a C context.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <utility>

#include <gtest/gtest.h>

#include "vexo/chip_dac.h"
#include "vexo/chip_sensedac.h"
#include "vexo/device_context.h"
#include "vexo_emu/emulator.hpp"
#include "vexo_sdkcpp/service_base.hpp"
#include "vexo_usbdev/device_base.hpp"
#include "vexo_usbdev/library_getters.hpp"

namespace devices_test {

using vexo_usbdev::DeviceType;
using vexo_usbdev::factory::LibraryGetters;

inline constexpr DeviceType kAllTypes[] = {DeviceType::brindak_v2_x, DeviceType::brindak_v3_0, DeviceType::kolp_v2_0_1,
                                           DeviceType::brindak_v3_1, DeviceType::brindak_v3_2, DeviceType::brindak_v3_3,
                                           DeviceType::kolp_v2_1_0, DeviceType::kolp_v2_1_1};

// What a test model is made of. Destroying it stops the threads it started.
class Services {
public:
    virtual ~Services() = default;
    // The object for a service interface, or null.
    virtual vexo_sdkcpp::IServiceBase* Answer(const std::type_info& type) = 0;
    virtual void Initialise() {}
};

using ServicesFactory = std::function<std::unique_ptr<Services>(DeviceType, LibraryGetters)>;

// The services of the model that is open now (null when none).
inline std::atomic<Services*>& CurrentServices() {
    static std::atomic<Services*> current{nullptr};
    return current;
}

class ServiceModel final : public vexo_usbdev::IDeviceBase {
public:
    explicit ServiceModel(std::unique_ptr<Services> services) : services_(std::move(services)) {
        CurrentServices().store(services_.get());
    }
    ~ServiceModel() override {
        CurrentServices().store(nullptr);
        services_.reset();
    }
    vexo_sdkcpp::IServiceBase* GetInterfaceImplementation(const std::type_info& type) override {
        return services_->Answer(type);
    }
    void Initialise() override { services_->Initialise(); }

private:
    std::unique_ptr<Services> services_;
};

// An emulator, the model factories of the test, and one C context.
class ServiceModelTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (ctx_) {
            int opened = 0;
            if (vexo_dev_is_opened(ctx_, &opened) == 0 && opened) vexo_dev_close(ctx_);
            vexo_ctx_delete(ctx_);
            ctx_ = nullptr;
        }
        emulator_.reset();
        for (DeviceType type : kAllTypes) vexo_usbdev::factory::RegisterModelFactory(type, {});
    }

    // Registers the test's services for every device type and starts the emulator.
    void Start(ServicesFactory make) {
        for (DeviceType type : kAllTypes)
            vexo_usbdev::factory::RegisterModelFactory(type, [type, make](LibraryGetters getters) {
                return std::make_unique<ServiceModel>(make(type, std::move(getters)));
            });
        emulator_ = std::make_unique<vexo_emu::Emulator>();
        ctx_ = vexo_ctx_new();
    }

    vexo_emu::Device& Attach(int type, std::string serial, unsigned chips = 1) {
        vexo_emu::DeviceProfile profile;
        profile.device_type = type;
        profile.serial = std::move(serial);
        profile.chips = chips;
        return emulator_->Attach(profile);
    }

    // Opens the device on the context; false (with the reason) when that fails.
    ::testing::AssertionResult Open(const std::string& serial) {
        if (vexo_dev_open(ctx_, ("usb:sn:" + serial).c_str()) != 0)
            return ::testing::AssertionFailure() << "open " << serial << ": " << LastError();
        return ::testing::AssertionSuccess();
    }
    void Close() { EXPECT_EQ(vexo_dev_close(ctx_), 0) << LastError(); }

    template <class S>
    S& Current() {
        auto* services = dynamic_cast<S*>(CurrentServices().load());
        if (!services) throw std::logic_error("no model of that kind is open");
        return *services;
    }

    std::string LastError() const {
        const char* text = nullptr;
        return vexo_ctx_get_last_error(ctx_, &text) == 0 && text ? text : "";
    }

    // The name at an index of the DAC or sense-DAC list, or "<last error>".
    std::string DacName(int index) {
        const char* name = nullptr;
        return vexo_chip_dac_name(ctx_, index, &name) == 0 ? name : "<" + LastError() + ">";
    }
    std::string SenseName(int index) {
        const char* name = nullptr;
        return vexo_chip_sense_dac_name(ctx_, index, &name) == 0 ? name : "<" + LastError() + ">";
    }

    std::unique_ptr<vexo_emu::Emulator> emulator_;
    vexo_ctx_t* ctx_ = nullptr;
};

// A code and the last-error text of one call, for tables of expected failures.
struct Outcome {
    int code;
    std::string message;
    friend bool operator==(const Outcome&, const Outcome&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Outcome& o) {
        return os << o.code << " \"" << o.message << "\"";
    }
};

inline Outcome OutcomeOf(vexo_ctx_t* ctx, int code) {
    const char* text = nullptr;
    vexo_ctx_get_last_error(ctx, &text);
    return {code, code == 0 ? std::string() : std::string(text ? text : "")};
}

}  // namespace devices_test

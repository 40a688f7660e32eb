// Enumerating, opening and closing devices through the transport's context factory
// (contracts: vexo/enumeration.h, vexo/device_context.h). None of these makes the device test:
// they work on a context without a device.
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "vexo/device_context.h"
#include "vexo/enumeration.h"
#include "vexo_cyusb/context_factory.hpp"
#include "vexo_log/log.hpp"
#include "vexo_sdkcpp/call_frame.hpp"
#include "vexo_sdkcpp/callback_tables.hpp"
#include "vexo_sdkcpp/exceptions.hpp"
#include "vexo_sdkcpp/connection.hpp"
#include "vexo_sdkcpp/enumeration.hpp"
#include "vexo_sdkcpp/version.hpp"

namespace {

vexo_cyusb::ContextFactoryGetters MakeGetters(VexoContext& context, std::string locator) {
    VexoContext* c = &context;
    return vexo_cyusb::ContextFactoryGetters{
        [locator = std::move(locator)] { return locator; },
        [c]() -> vexo_sdkcpp::IAcquisitionCallbackProvider& {
            return vexo::GetCAcqDataCallbacksObject(*c);
        },
        [c]() -> vexo_sdkcpp::IMonitorCallbackProvider& {
            return vexo::GetCMonitorEventCallbacksObject(*c);
        },
    };
}

// True when the attached connection can be asked and reports an open device.
bool ReportsOpenDevice(vexo_sdkcpp::IConnectionManager& connection) noexcept {
    try {
        return connection.IsDevOpened();
    } catch (...) {
        return true;  // cannot tell: keep the connection rather than drop an open device
    }
}

}  // namespace

extern "C" {

VEXO_API int vexo_dev_enumerate(vexo_ctx_t* ctx, vexo_enum_func func, void* user_data,
                                int* devicecount_) {
    return vexo::CallContext(ctx, __func__, {VEXO_ARG(devicecount_)}, [&](VexoContext& c) {
        vexo::ThrowInvalidOperationWhenNotNull(vexo::GetImplementation(c),
                                               "Cannot enumerate when device is opened");
        // Private to this call and destroyed on every path, also when listing fails.
        std::unique_ptr<vexo_sdkcpp::IContext> enumeration =
            vexo_cyusb::ContextFactory::CreateEnumContext();
        auto& manager = vexo::QueryInterface<vexo_sdkcpp::IEnumerationManager>(*enumeration);
        const int count = manager.Enumerate([func, user_data](vexo_sdkcpp::IEnumerationData& device) {
            // Without a function the devices are only counted.
            if (func == nullptr) return;
            VexoEnumeration handle{&device, {}};
            func(&handle, user_data);
        });
        *devicecount_ = count;
    });
}

VEXO_API int vexo_dev_open(vexo_ctx_t* ctx, const char* device_locator_) {
    if (ctx == nullptr) return vexo::kNullPointer;
    std::exception_ptr failure;
    std::unique_ptr<vexo_sdkcpp::IContext> created;
    try {
        vexo::CheckArgs({VEXO_ARG(device_locator_)});
        vexo::ThrowInvalidOperationWhenNotNull(vexo::GetImplementation(*ctx), "Device is already opened");
        VEXO_LOG_INFO("Kestralon SDK v{}", vexo::kVersionText);
        std::string locator(device_locator_);
        if (!vexo_cyusb::ContextFactory::IsLocatorUsableForContext(locator))
            vexo::ThrowInvalidLocator("Invalid device locator \"" + locator + "\"");
        created = vexo_cyusb::ContextFactory::CreateContext(MakeGetters(*ctx, std::move(locator)));
        if (created == nullptr)
            throw std::runtime_error("The transport made no context");
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // Attached before opening and kept when opening fails, until vexo_dev_close.
        ctx->implementation = std::move(created);
        try {
            vexo::QueryInterface<vexo_sdkcpp::IConnectionManager>(*ctx->implementation).DevOpen();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    return vexo::detail::FinishCall(failure, vexo::GetExceptionMessageRef(*ctx), __func__);
}

VEXO_API int vexo_dev_close(vexo_ctx_t* ctx) {
    return vexo::CallContext(ctx, __func__, {}, [&](VexoContext& c) {
        vexo::ThrowInvalidOperationWhenNullptr(vexo::GetImplementation(c), "Device not yet opened");
        // Closing waits for the library's threads, the calling one among them.
        if (vexo::InCallbackOf(c))
            throw vexo_sdkcpp::exception::InvalidOperation("Cannot close the device from one of its callbacks");
        auto& connection = vexo::QueryInterface<vexo_sdkcpp::IConnectionManager>(*c.implementation);
        try {
            connection.DevClose();
        } catch (const std::exception& e) {
            // A failed open can leave a connection without a device, whose close has nothing to
            // close and fails; keeping it would refuse every later open and enumeration. Only a
            // connection that still reports an open device stays attached for another try.
            if (ReportsOpenDevice(connection)) throw;
            VEXO_LOG_WARNING("Released a connection without an open device: {:s}", e.what());
        } catch (...) {
            if (ReportsOpenDevice(connection)) throw;
            VEXO_LOG_WARNING("Released a connection without an open device: its close failed");
        }
        c.implementation.reset();
    });
}

VEXO_API int vexo_dev_is_opened(vexo_ctx_t* ctx, int* opened_) {
    return vexo::CallContext(ctx, __func__, {VEXO_ARG(opened_)}, [&](VexoContext& c) {
        vexo_sdkcpp::IContext* implementation = vexo::GetImplementation(c);
        if (implementation == nullptr) {
            *opened_ = 0;
            return;
        }
        const bool opened =
            vexo::QueryInterface<vexo_sdkcpp::IConnectionManager>(*implementation).IsDevOpened();
        *opened_ = opened ? 1 : 0;
    });
}

}  // extern "C"

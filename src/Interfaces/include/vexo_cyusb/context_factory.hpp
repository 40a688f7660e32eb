// The entry through which the C interface checks a device locator and makes the transport's
// contexts: the context of one detector (opened by vexo_dev_open) and the short-lived
// enumeration context of vexo_dev_enumerate.
//
// CreateContext and CreateEnumContext are defined by the target ContextFactory (which links the
// transport and the device models) for the library; tests of the C interface link their own
// definitions (tests/core/kit) instead. Nothing else defines them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "vexo_base/device_locator.hpp"
#include "vexo_sdkcpp/callback_providers.hpp"
#include "vexo_sdkcpp/service_base.hpp"

namespace vexo_cyusb {

// What the transport context takes from the C context. The functions own what they capture,
// so they stay callable after vexo_dev_open returns; the provider references live as long as
// the C context.
struct ContextFactoryGetters {
    std::function<std::string()> GetLocator;
    std::function<vexo_sdkcpp::IAcquisitionCallbackProvider&()> GetAcquisitionCallbackProvider;
    std::function<vexo_sdkcpp::IMonitorCallbackProvider&()> GetMonitorCallbackProvider;
};

class ContextFactory {
public:
    ContextFactory() = delete;

    // Beginning with "usb:sn:" or "usb:ix:"; what follows is checked when the device is
    // looked up.
    static bool IsLocatorUsableForContext(const std::string& locator) {
        return vexo::HasDeviceLocatorPrefix(locator);
    }

    // A transport context for the locator that `getters` hand out. It touches no USB device
    // until its IConnectionManager::DevOpen.
    static std::unique_ptr<vexo_sdkcpp::IContext> CreateContext(ContextFactoryGetters getters);

    // A context that answers IEnumerationManager with its own USB library context.
    static std::unique_ptr<vexo_sdkcpp::IContext> CreateEnumContext();
};

}  // namespace vexo_cyusb

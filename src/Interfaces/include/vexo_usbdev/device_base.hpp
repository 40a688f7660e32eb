// The interface every device model implements. The transport context owns the model, asks it
// first for a service interface, and initialises it once, right after it is made.
#pragma once

#include <typeinfo>

#include "vexo_sdkcpp/service_base.hpp"

namespace vexo_usbdev {

class IDeviceBase {
public:
    // Stops the model's own threads (acquisition, monitors) before anything it uses goes away.
    virtual ~IDeviceBase() = default;
    // The model's part implementing the service interface `type`; null when it has none.
    virtual vexo_sdkcpp::IServiceBase* GetInterfaceImplementation(const std::type_info& type) = 0;
    virtual void Initialise() = 0;
};

}  // namespace vexo_usbdev

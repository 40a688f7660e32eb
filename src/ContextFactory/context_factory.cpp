// The library's context factory: where the transport and the device models meet. Enumeration
// lists the attached detectors through a short-lived enumeration context; an opened detector
// gets a transport context of its own, which identifies it and builds its model through the
// device models handed in here. Tests of the C interface link their own factory instead.
#include "vexo_cyusb/context_factory.hpp"

#include "vexo_cyusb/enumeration.hpp"
#include "vexo_cyusb/transport_context.hpp"
#include "vexo_usbdev/identification_impl.hpp"

namespace vexo_cyusb {

std::unique_ptr<vexo_sdkcpp::IContext> ContextFactory::CreateContext(ContextFactoryGetters getters) {
    return std::make_unique<Context>(std::move(getters), vexo_usbdev::LibraryDeviceModels());
}

std::unique_ptr<vexo_sdkcpp::IContext> ContextFactory::CreateEnumContext() {
    return std::make_unique<EnumContext>();
}

}  // namespace vexo_cyusb

// The transport's context factory. Enumeration lists the attached detectors through a
// short-lived enumeration context; opening is refused with a message saying why until the
// transport context of an opened detector lands.
#include "vexo_cyusb/context_factory.hpp"

#include <stdexcept>

#include "vexo_cyusb/enumeration.hpp"

namespace vexo_cyusb {

std::unique_ptr<vexo_sdkcpp::IContext> ContextFactory::CreateContext(ContextFactoryGetters getters) {
    throw std::runtime_error("Cannot open \"" + getters.GetLocator() +
                             "\": this build of the library has no USB transport");
}

std::unique_ptr<vexo_sdkcpp::IContext> ContextFactory::CreateEnumContext() {
    return std::make_unique<EnumContext>();
}

}  // namespace vexo_cyusb

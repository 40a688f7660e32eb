// The transport's context factory. Enumeration lists the attached detectors through a
// short-lived enumeration context; an opened detector gets a transport context of its own.
#include "vexo_cyusb/context_factory.hpp"

#include "vexo_cyusb/enumeration.hpp"
#include "vexo_cyusb/transport_context.hpp"

namespace vexo_cyusb {

std::unique_ptr<vexo_sdkcpp::IContext> ContextFactory::CreateContext(ContextFactoryGetters getters) {
    return std::make_unique<Context>(std::move(getters));
}

std::unique_ptr<vexo_sdkcpp::IContext> ContextFactory::CreateEnumContext() {
    return std::make_unique<EnumContext>();
}

}  // namespace vexo_cyusb

// The transport's context factory while this build carries no USB transport: enumeration
// lists no device, and opening is refused with a message saying why. The USB transport
// replaces this file with the libusb-backed contexts.
#include "vexo_cyusb/context_factory.hpp"

#include <stdexcept>
#include <typeinfo>

#include "vexo_log/log.hpp"
#include "vexo_sdkcpp/enumeration.hpp"
#include "vexo_sdkcpp/exceptions.hpp"

namespace vexo_cyusb {
namespace {

class EmptyEnumContext final : public vexo_sdkcpp::IContext, public vexo_sdkcpp::IEnumerationManager {
public:
    std::string Identity() const override { return "cyusb_enum_context"; }

    vexo_sdkcpp::IServiceBase* GetInterfaceImpl(const std::type_info& type) override {
        if (type == typeid(vexo_sdkcpp::IEnumerationManager))
            return static_cast<vexo_sdkcpp::IEnumerationManager*>(this);
        throw vexo_sdkcpp::exception::UnsupportedInterface(vexo_sdkcpp::kCannotQueryInterface);
    }

    int Enumerate(std::function<void(vexo_sdkcpp::IEnumerationData&)>) override {
        VEXO_LOG_DEBUG("No USB transport in this build: no device listed");
        return 0;
    }
};

}  // namespace

std::unique_ptr<vexo_sdkcpp::IContext> ContextFactory::CreateContext(ContextFactoryGetters getters) {
    throw std::runtime_error("Cannot open \"" + getters.GetLocator() +
                             "\": this build of the library has no USB transport");
}

std::unique_ptr<vexo_sdkcpp::IContext> ContextFactory::CreateEnumContext() {
    return std::make_unique<EmptyEnumContext>();
}

}  // namespace vexo_cyusb

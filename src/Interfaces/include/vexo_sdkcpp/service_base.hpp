// The root of every service interface and the object that serves an opened context.
//
// Service interfaces derive virtually from IServiceBase, so that one object implementing
// several of them has a single IServiceBase and the C frame can cross-cast from the pointer
// that IContext::GetInterfaceImpl returns to the interface it asked for.
#pragma once

#include <string>
#include <typeinfo>

namespace vexo_sdkcpp {

class IServiceBase {
public:
    // A tag naming the implementing object (for diagnostics; the C interface never calls it).
    virtual std::string Identity() const = 0;

protected:
    // Service objects are owned by their device model or transport context, never deleted
    // through an interface.
    ~IServiceBase() = default;
};

class IContext {
public:
    virtual ~IContext() = default;
    // The object implementing the interface named by `type`; never null. Throws
    // exception::UnsupportedInterface "Cannot query interface" when nothing implements it.
    virtual IServiceBase* GetInterfaceImpl(const std::type_info& type) = 0;
};

// Text of every UnsupportedInterface thrown by interface queries and view getters.
inline constexpr const char kCannotQueryInterface[] = "Cannot query interface";

}  // namespace vexo_sdkcpp

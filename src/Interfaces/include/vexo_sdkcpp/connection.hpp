// Opening and closing the device behind a context.
#pragma once

#include "vexo_sdkcpp/service_base.hpp"

namespace vexo_sdkcpp {

class IConnectionManager : public virtual IServiceBase {
public:
    virtual void DevOpen() = 0;
    virtual void DevClose() = 0;
    virtual bool IsDevOpened() const = 0;

protected:
    ~IConnectionManager() = default;
};

}  // namespace vexo_sdkcpp

// The transport context of one detector opened through vexo_dev_open: its USB library context,
// device, endpoints with their mutexes, descriptor and property objects, bus transfers, the
// request and stream objects of the detected family and the device model.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "vexo_cyusb/context_factory.hpp"
#include "vexo_cyusb/endpoint_registry.hpp"
#include "vexo_cyusb/enumeration.hpp"
#include "vexo_cyusb/transfers.hpp"
#include "vexo_sdkcpp/connection.hpp"
#include "vexo_usbdev/device_base.hpp"
#include "vexo_usbdev/library_getters.hpp"

namespace vexo_cyusb {

// The operations of the connection: open the device the locator names, claim its interface,
// record its endpoints, and release them again.
class DeviceConnection : public ConnectionManager {
public:
    DeviceConnection(CySetters& setters, CyGetters& getters) : setters_(setters), getters_(getters) {}

    void Open();
    // Releases the interface and the configuration of a recorded device; results ignored.
    void Close();
    // A GET_STATUS that answers with 2 bytes; false without a device.
    bool IsOpened() const;
    void SetAutoDetachKernelDriver();
    void SetConfigurationAndClaimInterface(int configuration, int interface, int alternate_setting);
    void CreateBulkEndpoints();
    void CreateInterruptEndpoints();
    // After a firmware download the controller may leave the bus and come back as a new
    // device (a new address) on the same port: waits for it (up to `timeout_ms`) and records it
    // in place of the old one. Other devices that appear meanwhile are not it.
    void ReopenAtSamePort(unsigned timeout_ms);

private:
    CySetters& setters_;
    CyGetters& getters_;
    std::uint8_t bus_ = 0;
    std::vector<std::uint8_t> ports_;
    std::uint8_t address_ = 0;
};

class Context : public vexo_sdkcpp::IContext, vexo_sdkcpp::IConnectionManager, public EndpointRegistry {
public:
    // `models` identifies the opened device and builds its model; both must be set.
    Context(ContextFactoryGetters getters, vexo_usbdev::DeviceModels models);
    ~Context() override;

    std::string Identity() const override { return "cyusb_context"; }
    vexo_sdkcpp::IServiceBase* GetInterfaceImpl(const std::type_info& type) override;

    void DevOpen() override;
    void DevClose() override;
    bool IsDevOpened() const override;

    // The control endpoint is held here rather than in the registry's list so that it can be
    // replaced when the device comes back as a new one after a firmware download.
    cywrapper::cyusb::ControlEndPoint& GetCyEp0() override;
    std::mutex& GetEp0Mutex() override { return ep0_mutex_; }
    void SetCyEp0(cywrapper::cyusb::ControlEndPoint endpoint) override;
    void ClearCyEp0() override;
    // Refused while the device closes, so that no new transfer starts behind the close.
    cywrapper::cyusb::BulkEndPoint& GetCyBulkEp(unsigned char address) override;
    cywrapper::cyusb::InterruptEndPoint& GetCyIntrEp(unsigned char address) override;

    // Shorter waits of identification for tests.
    void SetInspectorDelays(vexo_usbdev::Inspector::Delays delays) { delays_ = delays; }

private:
    struct BndkFamily;
    struct KolpFamily;

    // Stops whatever runs on the device (model threads, queued transfers), then forgets the
    // model and the family objects.
    void StopModel();
    vexo_usbdev::factory::LibraryGetters FamilyStep(vexo_usbdev::DeviceType type,
                                                    vexo_usbdev::factory::LibraryGetters getters);

    // Serialises every control request (held for the whole exchange, status read included);
    // first in the lock order, before the registry's endpoint-list mutex.
    std::mutex ep0_mutex_;
    // Replaced only while opening, before any other thread uses the context.
    std::optional<cywrapper::cyusb::ControlEndPoint> ep0_;
    DeviceConnection connection_;
    DescriptorRequests descriptors_;
    DeviceProperties properties_;
    std::any family_;
    std::unique_ptr<vexo_usbdev::IDeviceBase> model_;
    AxiTransfer axi_;
    I2cTransfer i2c_;
    SpiTransfer spi_;
    vexo_sdkcpp::IAcquisitionCallbackProvider& acquisition_callbacks_;
    vexo_sdkcpp::IMonitorCallbackProvider& monitor_callbacks_;
    // Set for good when closing starts: bulk and interrupt endpoints are no longer handed out,
    // so nothing new is queued behind the cancellation.
    std::atomic<bool> closing_{false};
    vexo_usbdev::Inspector::Delays delays_;
    vexo_usbdev::DeviceModels models_;
};

}  // namespace vexo_cyusb

// How the transport objects of one opened detector reach its USB device and endpoints, each
// endpoint with the one mutex that serialises its use, and the registry that holds them.
//
// Lock order: a per-address endpoint mutex (held for a whole request or receive) before the
// endpoint-list mutex (held only while the list is searched or changed) before an endpoint's
// own transfer lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "cywrapper/device.hpp"
#include "cywrapper/endpoints.hpp"

namespace vexo_cyusb {

class CyDeviceContextGetter {
public:
    // A new shared owner of the USB context (empty once the device is closed).
    virtual std::shared_ptr<cywrapper::cyusb::Context> GetCyContext() = 0;
    virtual bool HasCyDevice() const = 0;
    // Throws std::bad_variant_access when no device is recorded.
    virtual cywrapper::cyusb::Device& GetCyDevice() = 0;
};

class CyDeviceEp0Getter : public virtual CyDeviceContextGetter {
public:
    virtual cywrapper::cyusb::ControlEndPoint& GetCyEp0() = 0;
    // Held by every control request for its whole exchange.
    virtual std::mutex& GetEp0Mutex() = 0;
};

class CyDeviceBulkEpGetter : public virtual CyDeviceContextGetter {
public:
    virtual cywrapper::cyusb::BulkEndPoint& GetCyBulkEp(unsigned char address) = 0;
    virtual std::mutex& GetBulkMutex(unsigned char address) = 0;
};

class CyDeviceInterruptEpGetter : public virtual CyDeviceContextGetter {
public:
    virtual cywrapper::cyusb::InterruptEndPoint& GetCyIntrEp(unsigned char address) = 0;
    virtual std::mutex& GetIntrMutex(unsigned char address) = 0;
};

class CyGetters : public CyDeviceEp0Getter, public CyDeviceBulkEpGetter, public CyDeviceInterruptEpGetter {};

// The connection of the transport context. Its operations (open, close, claim, endpoint
// creation) come with the transport context; the registry's setters are declared here.
class ConnectionManager {
public:
    class CySetters {
    public:
        virtual const std::string& GetDeviceLocator() = 0;
        virtual void SetCyDevice(cywrapper::cyusb::Device device) = 0;
        virtual void ClearCyDevice() = 0;
        virtual void SetCyEp0(cywrapper::cyusb::ControlEndPoint endpoint) = 0;
        virtual void ClearCyEp0() = 0;
        virtual void AddCyBulkEp(cywrapper::cyusb::BulkEndPoint endpoint, unsigned char address) = 0;
        virtual void ClearCyBulkEp() = 0;
        virtual void AddCyIntrEp(cywrapper::cyusb::InterruptEndPoint endpoint, unsigned char address) = 0;
        virtual void ClearCyIntrEp() = 0;
    };
};

// The endpoint registry of one detector: its USB context, its device, the endpoints recorded
// for it and one mutex per endpoint address (0 is the control endpoint).
class EndpointRegistry : public CyGetters, public ConnectionManager::CySetters {
public:
    explicit EndpointRegistry(std::string locator);
    virtual ~EndpointRegistry();
    EndpointRegistry(const EndpointRegistry&) = delete;
    EndpointRegistry& operator=(const EndpointRegistry&) = delete;

    // The USB context whose owner GetCyContext hands out; reset when the device is closed.
    void SetCyContext(std::shared_ptr<cywrapper::cyusb::Context> context);
    void ReleaseCyContext();

    std::shared_ptr<cywrapper::cyusb::Context> GetCyContext() override;
    bool HasCyDevice() const override;
    cywrapper::cyusb::Device& GetCyDevice() override;

    cywrapper::cyusb::ControlEndPoint& GetCyEp0() override;
    std::mutex& GetEp0Mutex() override;
    cywrapper::cyusb::BulkEndPoint& GetCyBulkEp(unsigned char address) override;
    std::mutex& GetBulkMutex(unsigned char address) override;
    cywrapper::cyusb::InterruptEndPoint& GetCyIntrEp(unsigned char address) override;
    std::mutex& GetIntrMutex(unsigned char address) override;

    const std::string& GetDeviceLocator() override;
    void SetCyDevice(cywrapper::cyusb::Device device) override;
    void ClearCyDevice() override;
    void SetCyEp0(cywrapper::cyusb::ControlEndPoint endpoint) override;
    void ClearCyEp0() override;
    void AddCyBulkEp(cywrapper::cyusb::BulkEndPoint endpoint, unsigned char address) override;
    void ClearCyBulkEp() override;
    void AddCyIntrEp(cywrapper::cyusb::InterruptEndPoint endpoint, unsigned char address) override;
    void ClearCyIntrEp() override;

private:
    using AnyEndPoint = std::variant<cywrapper::cyusb::ControlEndPoint, cywrapper::cyusb::BulkEndPoint,
                                     cywrapper::cyusb::InterruptEndPoint>;
    // Endpoints are held by pointer so that a reference handed out stays valid while later
    // endpoints are appended.
    void Append(std::unique_ptr<AnyEndPoint> endpoint, unsigned char address);
    template <class Ep>
    Ep* FindLocked(unsigned char address);
    template <class Ep>
    void AbortAll();

    std::shared_ptr<cywrapper::cyusb::Context> context_;
    std::variant<std::monostate, cywrapper::cyusb::Device> device_;
    // Guards endpoints_ (appends, clears and lookups).
    std::mutex endpoints_mutex_;
    std::vector<std::unique_ptr<AnyEndPoint>> endpoints_;
    // Written only while endpoints are recorded during opening, before other threads use the
    // registry; nodes never move, so a mutex reference stays valid while entries are added.
    std::unordered_map<unsigned char, std::mutex> mutexes_;
    std::string locator_;
};

}  // namespace vexo_cyusb

// The generic named items of both board families over the control endpoint.
#pragma once

#include <string>
#include <vector>

#include "vexo_cyusb/endpoint_registry.hpp"
#include "vexo_usbdev/generic_items.hpp"

namespace vexo_cyusb {

// Copyable: a copy shares the endpoint getter and copies the name lists. The lists are filled
// by the Query*List operations while the device model initialises and only read afterwards,
// so they are not locked.
class GenericRequests : public vexo_usbdev::IGenericItems {
public:
    explicit GenericRequests(CyDeviceEp0Getter& getter) : getter_(&getter) {}

    void QueryVersionList() override;
    std::string GetVersion(std::string_view name, unsigned timeout) override;

    void QueryCommandList() override;
    void InvokeCommand(std::string_view name, unsigned timeout) override;
    void InvokeCommand(std::string_view name, unsigned char* data, unsigned length, unsigned timeout) override;
    unsigned InvokeCommandDataIn(std::string_view name, unsigned char* data, unsigned length,
                                 unsigned timeout) override;

    void QueryAdcList() override;
    std::uint16_t GetAdcIndex(std::string_view name) override;
    float GetAdc(std::string_view name, unsigned timeout) override;
    std::pair<float, float> GetAdcRange(std::string_view name) override;

    void QueryStateList() override;
    std::uint16_t GetStateIndex(std::string_view name) override;
    void SetState(std::string_view name, int value, unsigned timeout) override;
    int GetState(std::string_view name, unsigned timeout) override;
    std::pair<int, int> GetStateLimits(std::string_view name) override;

    const std::vector<std::string>& AdcNames() const { return adcNames; }
    const std::vector<std::string>& CommandNames() const { return commandNames; }
    const std::vector<std::string>& StateNames() const { return stateNames; }
    const std::vector<std::string>& VersionNames() const { return versionNames; }

protected:
    CyDeviceEp0Getter& Getter() const { return *getter_; }

private:
    CyDeviceEp0Getter* getter_;
    std::vector<std::string> adcNames;
    std::vector<std::string> commandNames;
    std::vector<std::string> stateNames;
    std::vector<std::string> versionNames;
};

}  // namespace vexo_cyusb

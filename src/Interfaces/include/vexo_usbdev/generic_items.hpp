// The named items that the firmware of both board families publishes on the control endpoint:
// versions, commands, ADC readings and states. The lists are read once (Query*List) and every
// item is then addressed by its name. Time-outs are in milliseconds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vexo_usbdev {

class IGenericVersionItems {
public:
    virtual void QueryVersionList() = 0;
    virtual std::string GetVersion(std::string_view name, unsigned timeout) = 0;
};

class IGenericCommandItems {
public:
    virtual void QueryCommandList() = 0;
    virtual void InvokeCommand(std::string_view name, unsigned timeout) = 0;
    // At most 4096 bytes of data.
    virtual void InvokeCommand(std::string_view name, unsigned char* data, unsigned length, unsigned timeout) = 0;
    // Returns the bytes the device sent, which may be fewer than `length`: the rest of `data`
    // is left as it was.
    virtual unsigned InvokeCommandDataIn(std::string_view name, unsigned char* data, unsigned length,
                                         unsigned timeout) = 0;

protected:
    ~IGenericCommandItems() = default;
};

class IGenericAdcItems {
public:
    virtual void QueryAdcList() = 0;
    virtual std::uint16_t GetAdcIndex(std::string_view name) = 0;
    virtual float GetAdc(std::string_view name, unsigned timeout) = 0;
    // (minimum, maximum)
    virtual std::pair<float, float> GetAdcRange(std::string_view name) = 0;

protected:
    ~IGenericAdcItems() = default;
};

class IGenericStateItems {
public:
    virtual void QueryStateList() = 0;
    virtual std::uint16_t GetStateIndex(std::string_view name) = 0;
    virtual void SetState(std::string_view name, int value, unsigned timeout) = 0;
    virtual int GetState(std::string_view name, unsigned timeout) = 0;
    // (minimum, maximum)
    virtual std::pair<int, int> GetStateLimits(std::string_view name) = 0;

protected:
    ~IGenericStateItems() = default;
};

// The virtual destructor lives in the first base, right after the version operations.
class IGenericItems : public IGenericVersionItems,
                      public IGenericCommandItems,
                      public IGenericAdcItems,
                      public IGenericStateItems {
public:
    virtual ~IGenericItems() = default;
};

}  // namespace vexo_usbdev

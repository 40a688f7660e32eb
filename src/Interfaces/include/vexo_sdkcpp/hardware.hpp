// Boards, bias, cooling, trigger, shutter and external synchronisation of the opened device.
//
// Every returned view covers a whole NUL-terminated text that lives as long as the device
// model (the C interface hands out only the start pointer). An index outside 0..count-1 or an
// id not in the model's list is refused with std::out_of_range.
#pragma once

#include <string_view>
#include <utility>

#include "vexo_sdkcpp/service_base.hpp"

namespace vexo_sdkcpp {

class IBoardManager : public virtual IServiceBase {
public:
    virtual int GetBoardCount() const = 0;
    virtual std::string_view GetBoardId(int index) const = 0;
    virtual void BoardPowerOn(std::string_view board) = 0;
    virtual void BoardPowerOff(std::string_view board) = 0;
    virtual bool IsBoardPowered(std::string_view board) const = 0;

protected:
    ~IBoardManager() = default;
};

// Voltages in volts.
class IBiasManager : public virtual IServiceBase {
public:
    virtual int GetBiasSupplyCount() const = 0;
    virtual std::string_view GetBiasSupplyId(int index) const = 0;
    virtual float GetDesiredBiasVoltage(std::string_view supply) = 0;
    virtual void SetDesiredBiasVoltage(std::string_view supply, float volts) = 0;
    virtual float GetActualBiasVoltage(std::string_view supply) = 0;
    // (min, max)
    virtual std::pair<float, float> GetBiasVoltageRange(std::string_view supply) = 0;

protected:
    ~IBiasManager() = default;
};

class ICoolingManager : public virtual IServiceBase {
public:
    virtual int GetCoolingCount() const = 0;
    virtual std::string_view GetCoolingId(int index) const = 0;
    // (min, max) of the set point.
    virtual std::pair<float, float> GetCoolingLimits(std::string_view cooling) = 0;
    virtual std::string_view GetCoolingValueUnit(std::string_view cooling) = 0;
    virtual float GetCoolingActualValue(std::string_view cooling) = 0;
    virtual float GetCoolingDesiredValue(std::string_view cooling) = 0;
    virtual void SetCoolingDesiredValue(std::string_view cooling, float value) = 0;

protected:
    ~ICoolingManager() = default;
};

class ITriggerManager : public virtual IServiceBase {
public:
    virtual int GetTriggerModeCount() const = 0;
    virtual std::string_view GetTriggerModeId(int index) const = 0;
    virtual void SelectTriggerMode(std::string_view mode) = 0;

protected:
    ~ITriggerManager() = default;
};

class IShutterDurationSetter : public virtual IServiceBase {
public:
    // Shutter open time in seconds.
    virtual void SetShutterDuration(float seconds) = 0;

protected:
    ~IShutterDurationSetter() = default;
};

class IShutterTrigger : public virtual IServiceBase {
public:
    // Opens the shutter now, in the running acquisition.
    virtual void TriggerShutter() = 0;

protected:
    ~IShutterTrigger() = default;
};

class IExternalSyncOptionManager : public virtual IServiceBase {
public:
    virtual int GetPacerOptionCount() const = 0;
    virtual std::string_view GetPacerOptionId(int index) const = 0;
    virtual void SelectPacerOption(std::string_view option) = 0;

protected:
    ~IExternalSyncOptionManager() = default;
};

}  // namespace vexo_sdkcpp

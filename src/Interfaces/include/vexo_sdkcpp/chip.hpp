// Chips, DACs, sense DACs, thresholds and acquisition modes of the opened device.
//
// Returned views cover whole NUL-terminated texts held by the implementing object: chip ids,
// DAC, sense-DAC and threshold names stay valid until the next RefreshChips or until the
// device is closed; mode names while the library is loaded. An index outside 0..count-1 or
// an unknown name is refused with std::out_of_range; names compare byte for byte.
#pragma once

#include <string_view>
#include <tuple>
#include <utility>

#include "vexo_sdkcpp/service_base.hpp"

namespace vexo_sdkcpp {

class IChipIdentifiable : public virtual IServiceBase {
public:
    virtual void RefreshChips() = 0;
    virtual int GetChipCount() const = 0;
    virtual std::string_view GetChipId(int index) const = 0;

protected:
    ~IChipIdentifiable() = default;
};

class IChipDacs : public virtual IServiceBase {
public:
    virtual int GetDacCount() const = 0;
    virtual std::string_view GetDacName(int index) const = 0;
    // (min, max)
    virtual std::pair<int, int> GetDacLimits(std::string_view dac) = 0;
    virtual int GetDacValue(std::string_view dac) = 0;
    virtual void SetDacValue(std::string_view dac, int value) = 0;

protected:
    ~IChipDacs() = default;
};

class IChipSenseDacs : public virtual IServiceBase {
public:
    virtual int SenseDacCount() const = 0;
    virtual std::string_view GetSenseDacName(int index) const = 0;
    virtual void SelSenseDac(std::string_view dac) = 0;

protected:
    ~IChipSenseDacs() = default;
};

class IThreshold : public virtual IServiceBase {
public:
    virtual int GetThresholdCount() const = 0;
    virtual std::string_view GetThresholdName(int index) const = 0;
    virtual bool IsThresholdCalibrated(std::string_view threshold) const = 0;
    // (min, max, noise) in the unit of the calibration.
    virtual std::tuple<float, float, float> GetThresholdRange(std::string_view threshold) = 0;
    virtual float GetThresholdValue(std::string_view threshold) = 0;
    virtual void SetThresholdValue(std::string_view threshold, float value) = 0;
    // (min, max) raw DAC codes.
    virtual std::pair<int, int> GetRawThresholdRange(std::string_view threshold) = 0;
    virtual int GetRawThresholdValue(std::string_view threshold) = 0;
    virtual void SetRawThresholdValue(std::string_view threshold, int value) = 0;

protected:
    ~IThreshold() = default;
};

class IChipModes : public virtual IServiceBase {
public:
    virtual int GetAcquisitionModeCount() const = 0;
    virtual std::string_view GetAcquisitionModeName(int index) const = 0;
    virtual void SelectAcquisitionMode(std::string_view mode) = 0;
    // `params` is the caller's parameter block (a scan_params for the binned modes), read
    // only during the call.
    virtual void SelectAcquisitionModeEx(std::string_view mode, void* params) = 0;
    // A vexo_chip_polarity_t value.
    virtual int GetChipPolarity() const = 0;
    virtual void SetChipPolarity(int polarity) = 0;

protected:
    ~IChipModes() = default;
};

}  // namespace vexo_sdkcpp

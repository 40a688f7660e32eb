// The Timepix3 threshold of the first family over the chip's two threshold DACs: THLCoarse and
// THLFine presented as one raw code (coarse x 160 + fine) and, through a linear calibration
// raw = a x E + b, as an energy E in the calibration's unit.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "vexo_sdkcpp/chip.hpp"

namespace vexo_impl::timepix3 {

class ThresholdImpl final : public vexo_sdkcpp::IThreshold {
public:
    // The DACs of threshold t are "t:THLCoarse" and "t:THLFine" of `dacs`.
    explicit ThresholdImpl(vexo_sdkcpp::IChipDacs& dacs) : dacs_(dacs) {}

    // An uncalibrated threshold (a = b = noise = 0). Add, Set and Clear belong to the model's
    // chip refresh and configuration loading, which do not run beside other threshold calls. A
    // name already listed is refused with std::logic_error.
    void Add(std::string name);
    // Stores the calibration; std::out_of_range "Threshold \"{}\" is invalid" for an unknown name.
    void Set(const std::string& name, float a, float b, float noise);
    void Clear();

    std::string Identity() const override { return "vexo_tpx3_thl"; }

    int GetThresholdCount() const override;
    std::string_view GetThresholdName(int index) const override;
    // Both a and b differ from 0 (a NaN counts as differing).
    bool IsThresholdCalibrated(std::string_view name) const override;
    // (0, -b / a, noise).
    std::tuple<float, float, float> GetThresholdRange(std::string_view name) override;
    // (raw - b) / a.
    float GetThresholdValue(std::string_view name) override;
    // raw = a x E + b (one fused multiply-add), truncated toward zero. A result that is not a
    // number, infinite or outside 0..2911 once truncated is refused with the Vthreshold range
    // message before anything is written.
    void SetThresholdValue(std::string_view name, float energy) override;
    std::pair<int, int> GetRawThresholdRange(std::string_view name) override;
    // Reads coarse, then fine; each must lie in its DAC's range.
    int GetRawThresholdValue(std::string_view name) override;
    // Writes coarse first, then fine.
    void SetRawThresholdValue(std::string_view name, int raw) override;

private:
    struct Entry {
        std::string name;
        float a = 0;
        float b = 0;
        float noise = 0;
    };

    const Entry& Find(std::string_view name) const;
    // The calibration of a calibrated threshold; InvalidOperation otherwise.
    const Entry& Calibrated(std::string_view name) const;
    int ReadRawLocked(const Entry& entry);
    void WriteRawLocked(const Entry& entry, int raw);

    vexo_sdkcpp::IChipDacs& dacs_;
    // Held over each read or write of the two DACs, so that a raw value always pairs the coarse
    // and fine of one caller (two callers' writes never interleave into a mixed code).
    std::mutex dacs_mutex_;
    std::vector<Entry> thresholds_;
};

}  // namespace vexo_impl::timepix3

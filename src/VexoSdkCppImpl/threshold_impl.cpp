/*
 * Converts between an energy, a raw threshold code and the settings of two DACs. Setting an energy
 * applies the calibration, checks and truncates the result, splits it and writes both DACs;
 * reading runs the same path backwards. Names are resolved and values checked before dacs_mutex_
 * is taken, so a refused call touches no DAC. The mutex guards the DAC pair, not the list of
 * thresholds.
 */
#include "vexo_impl/timepix3/threshold_impl.hpp"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "vexo_sdkcpp/exceptions.hpp"
#include "vexo_timepix3/timepix3.hpp"

namespace vexo_impl::timepix3 {

using vexo_timepix3::Vthreshold;
using vexo_timepix3::Vthreshold_coarse;
using vexo_timepix3::Vthreshold_fine;

// Appending can move the entries, so a reference obtained from Find or Calibrated must not be held
// across this call.
void ThresholdImpl::Add(std::string name) {
    for (const Entry& entry : thresholds_)
        if (entry.name == name) throw std::logic_error(fmt::format("Threshold \"{}\" is already listed", name));
    thresholds_.push_back(Entry{std::move(name)});
}

// The coefficients are stored unchecked; a zero a or b makes the threshold uncalibrated again.
void ThresholdImpl::Set(const std::string& name, float a, float b, float noise) {
    for (Entry& entry : thresholds_) {
        if (entry.name == name) {
            entry.a = a;
            entry.b = b;
            entry.noise = noise;
            return;
        }
    }
    Find(name);  // throws the unknown name's message
}

void ThresholdImpl::Clear() { thresholds_.clear(); }

int ThresholdImpl::GetThresholdCount() const { return static_cast<int>(thresholds_.size()); }

std::string_view ThresholdImpl::GetThresholdName(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= thresholds_.size())
        throw std::out_of_range("Threshold index is out of range");
    return thresholds_[static_cast<std::size_t>(index)].name;
}

const ThresholdImpl::Entry& ThresholdImpl::Find(std::string_view name) const {
    for (const Entry& entry : thresholds_)
        if (entry.name == name) return entry;
    throw std::out_of_range(fmt::format("Threshold \"{}\" is invalid", name));
}

// Keeps a zero slope away from the divisions by a in the callers. The test must stay the exact
// opposite of IsThresholdCalibrated. NaN passes it, as it compares unequal to 0.
const ThresholdImpl::Entry& ThresholdImpl::Calibrated(std::string_view name) const {
    const Entry& entry = Find(name);
    if (entry.a == 0 || entry.b == 0)
        throw vexo_sdkcpp::exception::InvalidOperation("Threshold is not calibrated");
    return entry;
}

bool ThresholdImpl::IsThresholdCalibrated(std::string_view name) const {
    const Entry& entry = Find(name);
    return entry.a != 0 && entry.b != 0;
}

// The upper end is the energy at which the raw code reaches 0: with a = -10 and b = 2000 it is
// 200.
std::tuple<float, float, float> ThresholdImpl::GetThresholdRange(std::string_view name) {
    const Entry& entry = Calibrated(name);
    return {0.0f, (0 - entry.b) / entry.a, entry.noise};
}

float ThresholdImpl::GetThresholdValue(std::string_view name) {
    const Entry& entry = Calibrated(name);
    std::lock_guard lock(dacs_mutex_);
    const int raw = ReadRawLocked(entry);
    return (static_cast<float>(raw) - entry.b) / entry.a;
}

// With a = -10 and b = 2000, energy 80.05 gives 1199.5, which is written as 1199 and reads back as
// about 80.1.
void ThresholdImpl::SetThresholdValue(std::string_view name, float energy) {
    const Entry& entry = Calibrated(name);
    // Neither the caller's energy nor the calibration is limited: NaN, infinities or huge
    // values are refused here, in floating point, before any conversion to int.
    const Vthreshold raw = vexo_timepix3::TruncatedThreshold(std::fma(entry.a, energy, entry.b));
    std::lock_guard lock(dacs_mutex_);
    WriteRawLocked(entry, raw.value());
}

// Find is called only for its exception on an unknown name; the range is the same for every
// threshold.
std::pair<int, int> ThresholdImpl::GetRawThresholdRange(std::string_view name) {
    Find(name);
    return {0, Vthreshold::kMax};
}

int ThresholdImpl::GetRawThresholdValue(std::string_view name) {
    const Entry& entry = Find(name);
    std::lock_guard lock(dacs_mutex_);
    return ReadRawLocked(entry);
}

void ThresholdImpl::SetRawThresholdValue(std::string_view name, int raw) {
    const Entry& entry = Find(name);
    const Vthreshold checked(raw);
    std::lock_guard lock(dacs_mutex_);
    WriteRawLocked(entry, checked.value());
}

// The caller must hold dacs_mutex_, which is not recursive. Coarse 6 and fine 40 combine to 6 x
// 160 + 40 = 1000.
int ThresholdImpl::ReadRawLocked(const Entry& entry) {
    const int coarse = dacs_.GetDacValue(entry.name + ":THLCoarse");
    const int fine = dacs_.GetDacValue(entry.name + ":THLFine");
    return vexo_timepix3::Threshold(Vthreshold_coarse(coarse), Vthreshold_fine(fine)).value();
}

// The caller must hold dacs_mutex_. Between the writes the chip holds a mixed code: going from
// coarse 6, fine 40 (1000) to coarse 7, fine 0 (1120) passes through 7 and 40 (1160).
void ThresholdImpl::WriteRawLocked(const Entry& entry, int raw) {
    const auto [coarse, fine] = vexo_timepix3::CoarseAndFine(Vthreshold(raw));
    // A failure of the fine write leaves the coarse DAC at its new value.
    dacs_.SetDacValue(entry.name + ":THLCoarse", coarse.value());
    dacs_.SetDacValue(entry.name + ":THLFine", fine.value());
}

}  // namespace vexo_impl::timepix3

/*
 * Maps names of the form "key:dac" to device states, so that a DAC can be read, set or selected by
 * name. Add appends one chip's entries to two lists, and the by-name calls find the entry there
 * and pass its state to the items object. DAC values are not cached here. A chip must be added
 * before its names are used, since an unknown name throws std::out_of_range.
 */
#include "vexo_usbdev/tpx3_dacs.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "vexo_timepix3/timepix3.hpp"

namespace vexo_usbdev {

void Tpx3Dacs::Add(const std::string& key) {
    // Names are looked up by the first match: a second chip under the same key could never be
    // reached.
    const std::string prefix = key + ":";
    // The colon in the prefix keeps similar keys apart: "1:" does not match the entries of chip
    // "10".
    for (const Entry& entry : dacs_)
        if (entry.name.starts_with(prefix))
            throw std::logic_error(fmt::format("DACs of chip \"{}\" are already listed", key));
    for (const auto code : vexo_timepix3::DacCodes()) {
        const std::string_view name = vexo_timepix3::DAC_STRING[static_cast<std::size_t>(code)];
        // The two strings order their parts differently: key "0" and DAC "X" give the name "0:X"
        // but the state "DAC_X_0".
        dacs_.push_back(Entry{fmt::format("{}:{}", key, name), fmt::format("DAC_{}_{}", name, key), code});
    }
    // A chip's sense entries share this one selector state; they differ in the code that is
    // written to it.
    const std::string selector = "SenseDACsel_" + key;
    for (const auto code : vexo_timepix3::SenseDacCodes()) {
        const std::string_view name = vexo_timepix3::DAC_STRING[static_cast<std::size_t>(code)];
        sense_dacs_.push_back(Entry{fmt::format("{}:{}", key, name), selector, code});
    }
}

void Tpx3Dacs::Clear() {
    dacs_.clear();
    sense_dacs_.clear();
}

const Tpx3Dacs::Entry& Tpx3Dacs::Find(const std::vector<Entry>& list, std::string_view name) {
    for (const Entry& entry : list)
        if (entry.name == name) return entry;
    throw std::out_of_range(fmt::format("DAC \"{}\" is invalid", name));
}

int Tpx3Dacs::GetDacCount() const { return static_cast<int>(dacs_.size()); }

// The view points into the stored entry, so it must not be used after Add or Clear has changed the
// list.
std::string_view Tpx3Dacs::GetDacName(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= dacs_.size())
        throw std::out_of_range("DAC index is out of range");
    return dacs_[static_cast<std::size_t>(index)].name;
}

std::pair<int, int> Tpx3Dacs::GetDacLimits(std::string_view dac) {
    return items_.GetStateLimits(Find(dacs_, dac).state);
}

int Tpx3Dacs::GetDacValue(std::string_view dac) { return items_.GetState(Find(dacs_, dac).state, kTimeoutMs); }

void Tpx3Dacs::SetDacValue(std::string_view dac, int value) {
    items_.SetState(Find(dacs_, dac).state, value, kTimeoutMs);
}

int Tpx3Dacs::SenseDacCount() const { return static_cast<int>(sense_dacs_.size()); }

std::string_view Tpx3Dacs::GetSenseDacName(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= sense_dacs_.size())
        throw std::out_of_range("Sense DAC index is out of range");
    return sense_dacs_[static_cast<std::size_t>(index)].name;
}

void Tpx3Dacs::SelSenseDac(std::string_view dac) {
    const Entry& entry = Find(sense_dacs_, dac);
    items_.SetState(entry.state, entry.code, kTimeoutMs);
}

}  // namespace vexo_usbdev

/*
 * Reads and changes DACs by name through a cached FSR image for each chip. RefreshChips fills the
 * ids, images and name lists from the hardware and must succeed before a name can be found. A
 * normal set patches the image and writes it whole to the chip, while SetDacValueInternal stops at
 * the patch and leaves the sending to a later write. One mutex guards the lists and images and
 * stays held during transfers, so calls on one object wait for each other.
 */
#include "vexo_usbdev/tpx_dacs.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "vexo_log/log.hpp"

namespace vexo_usbdev {

namespace fsr = vexo_timepix::fast_shift_register;
using vexo_timepix::FsrImage;

// The new lists are built in locals and moved into the members after the last chip was read, so
// chip indices, images and names stay in step. If a read fails, the four members are emptied and
// the exception is passed on, so the previous chip set is not kept.
void TpxDacs::RefreshChips() {
    std::lock_guard lock(mutex_);
    try {
        std::vector<std::string> ids;
        std::vector<FsrImage> images;
        std::vector<Entry> dacs;
        std::vector<Entry> sense_dacs;
        const int count = items_.ChipCount();
        for (int chip = 0; chip < count; ++chip) {
            FsrImage image = vexo_timepix::DEFAULT_FSR;
            items_.ReadFsr(chip, image.data());
            ids.push_back(vexo_timepix::ChipIdentification(fsr::get_FUSES(image.data())));
            images.push_back(image);
            // The chip's index serves as its key: DAC "X" of chip 1 is listed as "1:X".
            const std::string key = std::to_string(chip);
            for (const auto code : vexo_timepix::DacCodes())
                dacs.push_back(Entry{fmt::format("{}:{}", key, vexo_timepix::DAC_STRING[static_cast<std::size_t>(code)]),
                                     chip, code});
            for (const auto code : vexo_timepix::SenseDacCodes())
                sense_dacs.push_back(Entry{fmt::format("{}:{}", key, vexo_timepix::SenseDacString(code)), chip, code});
        }
        chip_ids_ = std::move(ids);
        images_ = std::move(images);
        dacs_ = std::move(dacs);
        sense_dacs_ = std::move(sense_dacs);
    } catch (...) {
        chip_ids_.clear();
        images_.clear();
        dacs_.clear();
        sense_dacs_.clear();
        throw;
    }
}

int TpxDacs::GetChipCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(chip_ids_.size());
}

// A negative index also throws std::out_of_range, because the cast turns it into a huge size. The
// view refers to the stored id and is valid until the next RefreshChips.
std::string_view TpxDacs::GetChipId(int index) const {
    std::lock_guard lock(mutex_);
    return chip_ids_.at(static_cast<std::size_t>(index));
}

int TpxDacs::GetDacCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(dacs_.size());
}

std::string_view TpxDacs::NameAt(const std::vector<Entry>& list, int index) {
    // Both lists answer an index outside them alike.
    if (index < 0 || static_cast<std::size_t>(index) >= list.size())
        throw std::out_of_range("DAC index is out of range");
    return list[static_cast<std::size_t>(index)].name;
}

// The view outlives the lock: it refers to the stored name, which the next RefreshChips replaces.
std::string_view TpxDacs::GetDacName(int index) const {
    std::lock_guard lock(mutex_);
    return NameAt(dacs_, index);
}

int TpxDacs::SenseDacCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(sense_dacs_.size());
}

std::string_view TpxDacs::GetSenseDacName(int index) const {
    std::lock_guard lock(mutex_);
    return NameAt(sense_dacs_, index);
}

// The caller must hold mutex_ and keep it while using the returned reference, since a refresh
// replaces the list.
const TpxDacs::Entry& TpxDacs::FindLocked(const std::vector<Entry>& list, std::string_view name) const {
    for (const Entry& entry : list)
        if (entry.name == name) return entry;
    throw std::out_of_range(fmt::format("DAC \"{}\" is invalid", name));
}

FsrImage& TpxDacs::ImageLocked(int chip) { return images_.at(static_cast<std::size_t>(chip)); }

std::pair<int, int> TpxDacs::GetDacLimits(std::string_view dac) {
    std::lock_guard lock(mutex_);
    const Entry& entry = FindLocked(dacs_, dac);
    if (!vexo_timepix::IsDac(entry.code)) throw std::out_of_range("DAC index is out of range");
    return {0, vexo_timepix::DacMaximum(entry.code)};
}

// Asks the chip rather than the cache, and the image that was read then replaces the cached one.
// Values patched by SetDacValueInternal must be written first, or this read drops them for the
// whole chip, not just for the named DAC.
int TpxDacs::GetDacValue(std::string_view dac) {
    std::lock_guard lock(mutex_);
    const Entry& entry = FindLocked(dacs_, dac);
    FsrImage& image = ImageLocked(entry.chip);
    if (!vexo_timepix::IsDac(entry.code)) throw std::out_of_range("DAC index is out of range");
    // Read aside first: a failed read leaves the cached image whole.
    FsrImage read = image;
    items_.ReadFsr(entry.chip, read.data());
    image = read;
    const int value = vexo_timepix::DecodeDac(image.data(), entry.code);
    VEXO_LOG_INFO("(DAC \"{:s}\" got value {:d})", dac, value);
    return value;
}

// The caller must hold mutex_. The checks come before the patch, so a refused name or value leaves
// the image as it was. The returned chip index tells the caller which image to send.
int TpxDacs::EncodeLocked(std::string_view dac, int value) {
    const Entry& entry = FindLocked(dacs_, dac);
    FsrImage& image = ImageLocked(entry.chip);
    if (!vexo_timepix::IsDac(entry.code)) throw std::out_of_range("DAC index is out of range");
    // With a 32-bit int, -1 becomes 4294967295 in the comparison below and so exceeds the maximum.
    const int maximum = vexo_timepix::DacMaximum(entry.code);
    // Compared as unsigned, so a negative value fails as well.
    if (static_cast<unsigned>(value) > static_cast<unsigned>(maximum))
        throw std::out_of_range(fmt::format("DAC value is out of range 0...{:d}", maximum));
    vexo_timepix::EncodeDac(image.data(), entry.code, value);
    VEXO_LOG_INFO("(DAC \"{:s}\" set value {:d})", dac, value);
    return entry.chip;
}

// The whole image is sent, so values still pending from SetDacValueInternal on the same chip go
// out with this one.
void TpxDacs::SetDacValue(std::string_view dac, int value) {
    std::lock_guard lock(mutex_);
    const int chip = EncodeLocked(dac, value);
    // A failed write keeps the new value in the image: the chip's next write sends it again.
    items_.WriteFsr(chip, images_[static_cast<std::size_t>(chip)].data());
}

// Lets several DACs be changed first and then sent with one write per chip through WriteAllDacs.
void TpxDacs::SetDacValueInternal(std::string_view dac, int value) {
    std::lock_guard lock(mutex_);
    EncodeLocked(dac, value);
}

// A write that throws ends the loop, so the chips after it are not written.
void TpxDacs::WriteAllDacs() {
    std::lock_guard lock(mutex_);
    for (std::size_t chip = 0; chip < images_.size(); ++chip)
        items_.WriteFsr(static_cast<int>(chip), images_[chip].data());
}

void TpxDacs::SelSenseDac(std::string_view dac) {
    std::lock_guard lock(mutex_);
    const Entry& entry = FindLocked(sense_dacs_, dac);
    FsrImage& image = ImageLocked(entry.chip);
    if (entry.code >= 0 && entry.code <= 15) {
        // Code 5, for example, is stored as DAC code 5 with the sense output switched on; both
        // fields travel in the single write below.
        fsr::set_DAC_Code(image.data(), static_cast<unsigned>(entry.code));
        fsr::set_Sense_DAC(image.data(), true);
    } else if (entry.code == vexo_timepix::dac_codes::SenseOff) {
        // The routed code stays; only the sense output is switched off.
        fsr::set_Sense_DAC(image.data(), false);
    } else {
        throw std::out_of_range("DAC index is out of range");
    }
    VEXO_LOG_INFO("DAC sense \"{:s}\" sel", dac);
    items_.WriteFsr(entry.chip, image.data());
}

// Returns a copy of the cached image without asking the chip, so it can include values that have
// not been written yet.
FsrImage TpxDacs::GetFsrBytes(int chip) const {
    std::lock_guard lock(mutex_);
    return images_.at(static_cast<std::size_t>(chip));
}

}  // namespace vexo_usbdev

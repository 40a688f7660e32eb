// The Timepix3 chip's DACs and sense selector of the first family. The firmware exposes each
// DAC and the sense selector as a named state item, so a DAC is set and read through its item:
// the DAC "0:THLFine" is the item "DAC_THLFine_0", every sense DAC of chip "0" the item
// "SenseDACsel_0", which receives the sense code.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexo_sdkcpp/chip.hpp"
#include "vexo_usbdev/generic_items.hpp"

namespace vexo_usbdev {

class Tpx3Dacs final : public vexo_sdkcpp::IChipDacs, public vexo_sdkcpp::IChipSenseDacs {
public:
    static constexpr unsigned kTimeoutMs = 10000;

    explicit Tpx3Dacs(IGenericItems& items) : items_(items) {}

    // Appends the 18 DACs and 23 sense DACs of the chip the device knows under `key`. Add and
    // Clear belong to the model's chip refresh, which does not run beside other DAC calls. A
    // key already added is refused with std::logic_error.
    void Add(const std::string& key);
    void Clear();

    std::string Identity() const override { return "cyusb_tpx3_dacs"; }

    int GetDacCount() const override;
    std::string_view GetDacName(int index) const override;
    // The device's limits of the DAC's state item.
    std::pair<int, int> GetDacLimits(std::string_view dac) override;
    int GetDacValue(std::string_view dac) override;
    // The device checks the value against its limits and refuses one outside.
    void SetDacValue(std::string_view dac, int value) override;

    int SenseDacCount() const override;
    std::string_view GetSenseDacName(int index) const override;
    void SelSenseDac(std::string_view dac) override;

private:
    struct Entry {
        std::string name;   // "0:THLFine"
        std::string state;  // "DAC_THLFine_0"
        int code;
    };
    static const Entry& Find(const std::vector<Entry>& list, std::string_view name);

    IGenericItems& items_;
    std::vector<Entry> dacs_;
    std::vector<Entry> sense_dacs_;
};

}  // namespace vexo_usbdev

// The Timepix chips of the second family: their identifiers, DACs and sense DACs. The host
// composes each chip's 256-bit fast shift register itself and keeps one 32-byte image per chip:
// a DAC is encoded into the image and the whole image sent; a read refreshes the image from the
// device and decodes the DAC from it.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexo_sdkcpp/chip.hpp"
#include "vexo_timepix/timepix.hpp"
#include "vexo_usbdev/kolp_items.hpp"

namespace vexo_usbdev {

class TpxDacs final : public vexo_sdkcpp::IChipDacs,
                      public vexo_sdkcpp::IChipSenseDacs,
                      public vexo_sdkcpp::IChipIdentifiable {
public:
    explicit TpxDacs(IKolpItems& items) : items_(items) {}

    std::string Identity() const override { return "cyusb_tpx_dacs"; }

    // Reads every chip's register and rebuilds the ids, images and lists. They are replaced
    // only once every chip was read; a failure leaves no chips and is rethrown, so no call acts
    // on part of the board.
    void RefreshChips() override;
    int GetChipCount() const override;
    std::string_view GetChipId(int index) const override;

    int GetDacCount() const override;
    std::string_view GetDacName(int index) const override;
    // (0, 255), or (0, 16383) for THL: the host's own table.
    std::pair<int, int> GetDacLimits(std::string_view dac) override;
    // Reads the chip's register into its image, then decodes the DAC.
    int GetDacValue(std::string_view dac) override;
    // Checks the value, encodes it into the chip's image and sends the image.
    void SetDacValue(std::string_view dac, int value) override;

    int SenseDacCount() const override;
    std::string_view GetSenseDacName(int index) const override;
    // Routes the DAC to the chip's sense output (SenseOff switches it off) and sends the image.
    void SelSenseDac(std::string_view dac) override;

    // A copy of chip i's cached image; std::out_of_range for a chip that has none.
    vexo_timepix::FsrImage GetFsrBytes(int chip) const;
    // As SetDacValue, without sending: a configuration sets all its DACs this way and then
    // calls WriteAllDacs.
    void SetDacValueInternal(std::string_view dac, int value);
    // Sends every chip's cached image, chip 0 first.
    void WriteAllDacs();

private:
    struct Entry {
        std::string name;  // "0:THL"
        int chip;
        int code;
    };

    static std::string_view NameAt(const std::vector<Entry>& list, int index);
    const Entry& FindLocked(const std::vector<Entry>& list, std::string_view name) const;
    vexo_timepix::FsrImage& ImageLocked(int chip);
    // Checks and encodes; returns the chip whose image changed.
    int EncodeLocked(std::string_view dac, int value);

    IKolpItems& items_;
    // Guards the ids, images and lists, and is held over each read-and-decode and each
    // encode-and-send, so that a concurrent read cannot replace an image between the encoding
    // of a value and its sending (which would lose the value). Register requests are made with
    // it held; they take the control endpoint's mutex after it (lock order: this, then ep0).
    mutable std::mutex mutex_;
    std::vector<std::string> chip_ids_;
    std::vector<vexo_timepix::FsrImage> images_;
    std::vector<Entry> dacs_;
    std::vector<Entry> sense_dacs_;
};

}  // namespace vexo_usbdev

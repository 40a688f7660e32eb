/*
 * Wires the emulated chips to their buses by device type and answers the vendor requests that
 * reach them. A request is offered to the item table first, then matched against the I2C, SPI and
 * AXI request codes, and last passed to the second family's board if there is one. Failures go
 * through Refuse, which stores a status word before stalling. An SPI exchange takes two requests:
 * the OUT clocks the data and keeps the reply, and a later IN collects it. mu_ covers the chip
 * lists and kept replies, but is released before an I2C or SPI chip's Transfer runs.
 */
#include "boards/detector_services.hpp"

#include <cstring>
#include <stdexcept>

#include "vexo_emu/emulator.hpp"
#include "vexo_emu/kolp_firmware_items.hpp"

namespace vexo_emu::boards {
namespace {

constexpr std::uint32_t kInvalidParameter = 0x00000040;
// The top byte marks the failing bus and the low bits carry that bus's own code: AXI response 2 is
// reported as 0x02000002.
constexpr std::uint32_t kI2cCategory = 0x01000000;
constexpr std::uint32_t kAxiCategory = 0x02000000;
constexpr std::size_t kMaxBusData = 512;
constexpr std::uint8_t kI2cRequest = 0x92;
constexpr std::uint8_t kSpiRequest = 0xD5;
constexpr std::uint8_t kAxiRequest = 0xB1;

}  // namespace

DetectorServices::DetectorServices(const DeviceProfile& profile, DeviceSide& device) : device_(device) {
    const int device_type = profile.device_type;
    eeproms_[0] = std::make_shared<Eeprom24cs512>(0);
    i2c_.push_back(eeproms_[0]);
    // The board of types 5 and 6 carries a second EEPROM, its address pins strapped to 3.
    if (device_type == 5 || device_type == 6) {
        eeproms_[3] = std::make_shared<Eeprom24cs512>(3);
        i2c_.push_back(eeproms_[3]);
    }
    // The older first-family board (type 1) has its bias DAC, ADC and parameter memory on bus 0
    // ahead of the flash; the newer ones keep only the ADC there.
    const std::uint8_t flash_select = device_type == 1 ? 3 : 0;
    flashes_[{0, flash_select}] = std::make_shared<FlashS25fs128s>();
    // The same flash object sits in both maps: flashes_ gives typed access through Flash, spi_
    // serves the bus transfers.
    spi_[{0, flash_select}] = flashes_[{0, flash_select}];
    if (FamilyOf(device_type) == Family::kBrindak) {
        adc_ = std::make_shared<SpiAdc>();
        spi_[{0, 1}] = adc_;
        if (device_type == 1) {
            bias_dac_ = std::make_shared<BiasDac>();
            bias_memory_ = std::make_shared<BiasMemory>();
            spi_[{0, 0}] = bias_dac_;
            spi_[{0, 2}] = bias_memory_;
        }
    }
    if (FamilyOf(device_type) == Family::kKolp) {
        flashes_[{1, 0}] = std::make_shared<FlashS25fs128s>();
        spi_[{1, 0}] = flashes_[{1, 0}];
        kolp_ = std::make_unique<KolpBoard>(profile.chips);
        kolp_->SetFrameInterval(profile.frame_interval);
        if (device_type == 8) {
            generic_flash_ = std::make_unique<GenericFlashFirmware>();
            for (CommandItem& command : generic_flash_->Commands()) items_.Add(std::move(command));
        }
        // Comes after kolp_ is created because the items are given a reference to that board.
        if (profile.firmware_items) AddKolpFirmwareItems(items_, *kolp_, device_type);
    } else {
        packets_ = std::make_unique<PacketSource>();
        trigger_ = std::make_unique<BrindakTriggerInput>();
        pixel_matrix_ = std::make_unique<BrindakPixelMatrix>();
        // The source takes over 0x81 when first used, so chunks pushed by tests that never use it
        // keep working.
        packets_->SetWake([this] {
            // The flag is tested and set in one locked step, so only the first wake installs the
            // source. The device is called after the lock is released, and each wake ends with a
            // kick.
            bool install = false;
            {
                std::lock_guard lock(mu_);
                install = !packet_source_installed_;
                packet_source_installed_ = true;
            }
            if (install)
                device_.SetInSource(0x81, [source = packets_.get()](std::span<std::uint8_t> buffer) {
                    return source->Fill(buffer);
                });
            device_.Kick();
        });
    }
}

// The reference outlives the lock because entries are added to eeproms_ only in the constructor.
// An unknown select throws.
Eeprom24cs512& DetectorServices::Eeprom(std::uint8_t select) {
    std::lock_guard lock(mu_);
    auto it = eeproms_.find(select);
    if (it == eeproms_.end()) throw std::out_of_range("No emulated EEPROM with that select");
    return *it->second;
}

// Looks in flashes_, not spi_, so it still returns the built-in flash after AttachSpi has put
// another chip on that position.
FlashS25fs128s& DetectorServices::Flash(std::uint8_t bus, std::uint8_t slave_select) {
    std::lock_guard lock(mu_);
    auto it = flashes_.find({bus, slave_select});
    if (it == flashes_.end()) throw std::out_of_range("No emulated flash on that bus and slave select");
    return *it->second;
}

void DetectorServices::AttachI2c(std::shared_ptr<I2cChip> chip) {
    std::lock_guard lock(mu_);
    // I2c takes the first chip that answers, so inserting at the front lets an attached chip
    // shadow a built-in one at the same address.
    i2c_.insert(i2c_.begin(), std::move(chip));
}

void DetectorServices::AttachSpi(std::uint8_t bus, std::uint8_t slave_select, std::shared_ptr<SpiChip> chip) {
    std::lock_guard lock(mu_);
    spi_[{bus, slave_select}] = std::move(chip);
}

PacketSource* DetectorServices::Packets() { return packets_.get(); }

ControlReply DetectorServices::Refuse(std::uint32_t word) {
    device_.SetStatusWord(word);
    return ControlReply::Stall();
}

// An empty result means that nobody here knows the request, and the caller may try elsewhere.
std::optional<ControlReply> DetectorServices::HandleVendor(const SetupPacket& setup,
                                                           std::span<const std::uint8_t> out) {
    if (auto answer = items_.Handle(setup.request_type, setup.request, setup.value, setup.index, setup.length, out)) {
        if (answer->stall) return Refuse(answer->status_word);
        // A status word of 0 is not written, so an item that succeeds without one leaves the
        // earlier status in place.
        if (answer->status_word != 0) device_.SetStatusWord(answer->status_word);
        return setup.IsIn() ? ControlReply::Data(std::move(answer->data)) : ControlReply::Ack();
    }
    switch (setup.request) {
    case kI2cRequest: return I2c(setup, out);
    case kSpiRequest: return Spi(setup, out);
    case kAxiRequest: return Axi(setup, out);
    default: break;
    }
    if (kolp_) return kolp_->HandleRequest(setup, out, device_);
    return std::nullopt;
}

std::optional<bool> DetectorServices::OnBulkOut(std::uint8_t endpoint, std::span<const std::uint8_t> data) {
    if (kolp_ && kolp_->OnBulkOut(endpoint, data, device_)) return true;
    return std::nullopt;
}

// The low byte of the index is the bus address with its read bit, the high byte a code for the
// sub-address length: 0x03A1 reads from 0xA0 with a two-byte sub-address. The codes 0, 1 and 3
// stand for 0, 1 and 2 bytes; others are refused.
ControlReply DetectorServices::I2c(const SetupPacket& setup, std::span<const std::uint8_t> out) {
    const auto address = static_cast<std::uint8_t>(setup.index & 0xFF);
    unsigned sub_length = 0;
    switch (setup.index >> 8) {
    case 0x0: sub_length = 0; break;
    case 0x1: sub_length = 1; break;
    case 0x3: sub_length = 2; break;
    default: return Refuse(kInvalidParameter);
    }
    const bool read = (address & 1) != 0;
    // The address's read bit and the direction of the control transfer must agree.
    if (read != setup.IsIn() || setup.length > kMaxBusData) return Refuse(kInvalidParameter);
    const std::uint16_t sub_address = sub_length == 1 ? (setup.value & 0xFF) : setup.value;
    // The shared pointer is copied under the lock, which keeps the chip alive while Transfer runs
    // without it.
    std::shared_ptr<I2cChip> chip;
    {
        std::lock_guard lock(mu_);
        for (const auto& candidate : i2c_)
            if (candidate->Answers(address)) {
                chip = candidate;
                break;
            }
    }
    if (!chip) return Refuse(kI2cCategory | 0);  // nobody acknowledges the address
    I2cResult result = chip->Transfer(address, sub_address, sub_length, read ? std::span<const std::uint8_t>{} : out,
                                      read ? setup.length : 0);
    // The mask keeps a chip's code from spilling into the category byte.
    if (!result.ack) return Refuse(kI2cCategory | (result.nak_code & 0xFFFFFF));
    return read ? ControlReply::Data(std::move(result.data)) : ControlReply::Ack();
}

// Bus and slave select come from the low bytes of index and value, and together they key both the
// chip and its pending reply.
ControlReply DetectorServices::Spi(const SetupPacket& setup, std::span<const std::uint8_t> out) {
    const std::pair<std::uint8_t, std::uint8_t> key{static_cast<std::uint8_t>(setup.index & 0xFF),
                                                    static_cast<std::uint8_t>(setup.value & 0xFF)};
    if (setup.length > kMaxBusData) return Refuse(kInvalidParameter);
    if (setup.IsIn()) {
        std::lock_guard lock(mu_);
        auto it = spi_rx_.find(key);
        if (it == spi_rx_.end()) return Refuse(kInvalidParameter);  // nothing was clocked
        // Collecting removes the reply, so a second IN without a new OUT is refused. The whole
        // reply is handed over, whatever length was asked for.
        std::vector<std::uint8_t> rx = std::move(it->second);
        spi_rx_.erase(it);
        return ControlReply::Data(std::move(rx));
    }
    std::shared_ptr<SpiChip> chip;
    {
        std::lock_guard lock(mu_);
        auto it = spi_.find(key);
        if (it != spi_.end()) chip = it->second;
    }
    std::vector<std::uint8_t> rx(out.size(), 0xFF);  // no chip: MISO floats high
    if (chip) chip->Transfer(out, rx);
    std::lock_guard lock(mu_);
    // A new exchange replaces a reply that was not collected.
    spi_rx_[key] = std::move(rx);
    return ControlReply::Ack();
}

// The value holds the low half of the address and the index the high half: value 0x0010 with index
// 0x4000 gives 0x40000010. Accesses are one 32-bit word; an empty write tells Access to read.
ControlReply DetectorServices::Axi(const SetupPacket& setup, std::span<const std::uint8_t> out) {
    const std::uint32_t address = setup.value | (std::uint32_t{setup.index} << 16);
    if (setup.length != 4) return Refuse(kInvalidParameter);
    std::optional<std::uint32_t> write;
    if (!setup.IsIn()) {
        if (out.size() != 4) return Refuse(kInvalidParameter);
        std::uint32_t v = 0;
        std::memcpy(&v, out.data(), 4);
        write = v;
    }
    const auto [response, value] = axi_.Access(address, write);
    if (response != 0) return Refuse(kAxiCategory | response);
    if (write) return ControlReply::Ack();
    std::vector<std::uint8_t> reply(4);
    std::memcpy(reply.data(), &value, 4);
    return ControlReply::Data(std::move(reply));
}

}  // namespace vexo_emu::boards

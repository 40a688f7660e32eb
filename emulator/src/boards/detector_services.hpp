// What every emulated detector offers behind its controller: the named items, the I2C, SPI
// and AXI buses with their chips, and per family the packet source (first) or the second
// family's requests, frames and pixel matrix. The controller asks it after the test's vendor
// handler and the board, so a board may still override any request.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "vexo_emu/board.hpp"
#include "vexo_emu/emulator.hpp"
#include "vexo_emu/brindak.hpp"
#include "vexo_emu/brindak_pixel_matrix.hpp"
#include "vexo_emu/detector.hpp"
#include "vexo_emu/generic_flash.hpp"
#include "vexo_emu/items.hpp"
#include "vexo_emu/peripherals.hpp"

namespace vexo_emu::boards {

class DetectorServices {
public:
    DetectorServices(const DeviceProfile& profile, DeviceSide& device);

    // Engine thread.
    std::optional<ControlReply> HandleVendor(const SetupPacket& setup, std::span<const std::uint8_t> out);
    // nullopt: not for the services (the board takes it).
    std::optional<bool> OnBulkOut(std::uint8_t endpoint, std::span<const std::uint8_t> data);

    // Stops the services' own threads before the device's engine goes away.
    void Shutdown() {
        if (kolp_) kolp_->Shutdown();
    }

    ItemTable& Items() { return items_; }
    AxiRegisters& Axi() { return axi_; }
    Eeprom24cs512& Eeprom(std::uint8_t select);
    FlashS25fs128s& Flash(std::uint8_t bus, std::uint8_t slave_select);
    void AttachI2c(std::shared_ptr<I2cChip> chip);
    void AttachSpi(std::uint8_t bus, std::uint8_t slave_select, std::shared_ptr<SpiChip> chip);
    KolpBoard* Kolp() { return kolp_.get(); }
    // First family (null elsewhere): the bias chips of type 1 and the SPI ADC.
    BiasDac* Dac() { return bias_dac_.get(); }
    SpiAdc* Adc() { return adc_.get(); }
    BiasMemory* Memory() { return bias_memory_.get(); }
    GenericFlashFirmware* Generic() { return generic_flash_.get(); }
    PacketSource* Packets();
    // First family (null elsewhere).
    BrindakTriggerInput* TriggerInput() { return trigger_.get(); }
    // First family (null elsewhere).
    BrindakPixelMatrix* PixelMatrix() { return pixel_matrix_.get(); }

private:
    ControlReply I2c(const SetupPacket& setup, std::span<const std::uint8_t> out);
    ControlReply Spi(const SetupPacket& setup, std::span<const std::uint8_t> out);
    ControlReply Axi(const SetupPacket& setup, std::span<const std::uint8_t> out);
    ControlReply Refuse(std::uint32_t word);

    DeviceSide& device_;
    ItemTable items_;
    AxiRegisters axi_;
    std::unique_ptr<KolpBoard> kolp_;
    std::unique_ptr<PacketSource> packets_;
    std::unique_ptr<BrindakTriggerInput> trigger_;
    std::unique_ptr<BrindakPixelMatrix> pixel_matrix_;
    std::unique_ptr<GenericFlashFirmware> generic_flash_;
    std::shared_ptr<BiasDac> bias_dac_;
    std::shared_ptr<SpiAdc> adc_;
    std::shared_ptr<BiasMemory> bias_memory_;  // type 8's firmware, behind its commands

    std::mutex mu_;  // guards the chip lists and the SPI replies
    std::vector<std::shared_ptr<I2cChip>> i2c_;
    std::map<std::uint8_t, std::shared_ptr<Eeprom24cs512>> eeproms_;
    std::map<std::pair<std::uint8_t, std::uint8_t>, std::shared_ptr<SpiChip>> spi_;
    std::map<std::pair<std::uint8_t, std::uint8_t>, std::shared_ptr<FlashS25fs128s>> flashes_;
    std::map<std::pair<std::uint8_t, std::uint8_t>, std::vector<std::uint8_t>> spi_rx_;
    bool packet_source_installed_ = false;
};

}  // namespace vexo_emu::boards

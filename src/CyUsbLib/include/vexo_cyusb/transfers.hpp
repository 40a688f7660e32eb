// The I2C, SPI and AXI buses behind the USB controller, one transfer object each per opened
// device. Every request holds the control endpoint's mutex for the whole exchange, status read
// included.
#pragma once

#include <cstdint>

#include "peripherals/axi_interface.hpp"
#include "peripherals/i2c_interface.hpp"
#include "peripherals/spi_interface.hpp"
#include "vexo_cyusb/endpoint_registry.hpp"
#include "vexo_sdkcpp/configuration.hpp"

namespace vexo_cyusb {

inline constexpr unsigned kBusRequestTimeoutMs = 10000;

class AxiTransfer : public vexo_sdkcpp::IAxiTransfer, public peripherals::axi_interface::IAxi {
public:
    explicit AxiTransfer(CyDeviceEp0Getter& getter) : getter_(getter) {}

    std::string Identity() const override { return "cyusb_axi_access"; }
    // The AXI response: 0 with the value read, 1 to 3 when the bus reported an error.
    int AxiReadTransaction(uint32_t address, uint32_t& value) override;
    int AxiWriteTransaction(uint32_t address, uint32_t value) override;

    // Response errors are raised; only master 0 exists.
    unsigned AxiRead(peripherals::axi_interface::BusNumber bus, peripherals::axi_interface::Address base,
                     unsigned offset) override;
    void AxiWrite(peripherals::axi_interface::BusNumber bus, peripherals::axi_interface::Address base,
                  unsigned offset, unsigned value) override;

private:
    CyDeviceEp0Getter& getter_;
};

class I2cTransfer : public vexo_sdkcpp::II2cTransfer, public peripherals::i2c_interface::ITransfer {
public:
    explicit I2cTransfer(CyDeviceEp0Getter& getter) : getter_(getter) {}

    std::string Identity() const override { return "cyusb_i2c_access"; }
    void Transfer(peripherals::i2c_interface::BusNumber bus, peripherals::i2c_interface::Address address,
                  unsigned char* sub_address, unsigned sub_address_length, unsigned char* data,
                  unsigned length) override;

private:
    CyDeviceEp0Getter& getter_;
};

class SpiTransfer : public vexo_sdkcpp::ISpiTransfer, public peripherals::spi_interface::ITransfer {
public:
    explicit SpiTransfer(CyDeviceEp0Getter& getter) : getter_(getter) {}

    std::string Identity() const override { return "cyusb_spi_access"; }
    void Transfer(peripherals::spi_interface::BusNumber bus, peripherals::spi_interface::SlaveSelect slave,
                  const unsigned char* tx, unsigned char* rx, unsigned length) override;

private:
    CyDeviceEp0Getter& getter_;
};

}  // namespace vexo_cyusb

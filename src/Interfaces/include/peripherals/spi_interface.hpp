// The SPI buses behind the USB controller: full duplex, as many bytes received as sent.
#pragma once

#include <cstdint>

namespace peripherals::spi_interface {

enum class BusNumber : std::uint8_t { bus0 = 0, bus1 = 1 };
enum class SlaveSelect : std::uint8_t { ss0 = 0, ss1 = 1, ss2 = 2, ss3 = 3 };

class ITransfer {
public:
    virtual void Transfer(BusNumber bus, SlaveSelect slave, const unsigned char* tx, unsigned char* rx,
                          unsigned length) = 0;
};

}  // namespace peripherals::spi_interface

// The I2C bus behind the USB controller. The address is the byte sent on the bus, read flag in
// bit 0 (an EEPROM is 0xA0 to write and 0xA1 to read).
#pragma once

#include <cstdint>

namespace peripherals::i2c_interface {

enum class BusNumber : std::uint8_t { bus0 = 0 };
enum class Address : std::uint8_t {};

class ITransfer {
public:
    // Sub-address of 0 to 2 bytes; data written or read as bit 0 of the address says. No data
    // makes an acknowledge poll.
    virtual void Transfer(BusNumber bus, Address address, unsigned char* sub_address,
                          unsigned sub_address_length, unsigned char* data, unsigned length) = 0;
};

}  // namespace peripherals::i2c_interface

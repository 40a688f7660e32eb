// The FPGA's AXI bus as the device models reach it: 32-bit registers at base + offset.
#pragma once

#include <cstdint>

namespace peripherals::axi_interface {

// Only master 0 exists.
enum class BusNumber : std::uint8_t { master0 = 0 };
enum class Address : std::uint32_t {};

class IAxi {
public:
    virtual unsigned AxiRead(BusNumber bus, Address base, unsigned offset) = 0;
    virtual void AxiWrite(BusNumber bus, Address base, unsigned offset, unsigned value) = 0;
};

}  // namespace peripherals::axi_interface

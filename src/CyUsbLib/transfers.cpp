/*
 * Carries out AXI, I2C and SPI transfers as requests on the control endpoint and logs their
 * outcome. All of them share that endpoint, so each holds its mutex for the duration of the
 * request. Failures are logged and rethrown, except that the two AXI transaction methods turn an
 * AXI response error into a return code.
 */
#include "vexo_cyusb/transfers.hpp"

#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "cyrequests/requests.hpp"
#include "vexo_log/log.hpp"
#include "vexo_sdkcpp/exceptions.hpp"

namespace vexo_cyusb {
namespace {

constexpr unsigned kTimeout = kBusRequestTimeoutMs;

// Formats bytes for the log, so 0A and FF become "0A FF". With `n` at 0 the result is empty and
// `data` is not touched, so it may be null.
std::string Bytes(const unsigned char* data, unsigned n) {
    std::string text;
    for (unsigned i = 0; i < n; ++i) text += fmt::format("{}{:02X}", i == 0 ? "" : " ", data[i]);
    return text;
}

// Called before the try blocks of AxiRead and AxiWrite, so a wrong bus number is thrown without a
// log line and without any bus traffic.
void CheckBus(peripherals::axi_interface::BusNumber bus) {
    if (bus != peripherals::axi_interface::BusNumber::master0)
        throw vexo_sdkcpp::exception::InvalidOperation("Only single AXI Master");
}

}  // namespace

// Returns 0 on success and the response error's code if the bus answered with an error; other
// failures, such as those of the USB request, are thrown. Callers have to handle both ways.
int AxiTransfer::AxiReadTransaction(uint32_t address, uint32_t& value) {
    try {
        uint32_t read = 0;
        {
            std::lock_guard lock(getter_.GetEp0Mutex());
            read = cyrequests::axi::Read(getter_.GetCyEp0(), address, kTimeout, kTimeout);
        }
        // Assigned only after a successful read, so the caller's variable keeps its old value on
        // an error.
        value = read;
        VEXO_LOG_INFO("Read AXI 0x{:08x} Data = {:#x}", address, value);
        return 0;
    } catch (const cyrequests::AxiResponseError& e) {
        VEXO_LOG_ERROR("Read AXI 0x{:08x} - {:s}", address, e.what());
        return e.Code();
    } catch (const std::exception& e) {
        VEXO_LOG_ERROR("Request \"Read AXI\" failed: {:s}", e.what());
        throw;
    }
}

// Follows the same convention as AxiReadTransaction: a code for a response error, an exception for
// the rest.
int AxiTransfer::AxiWriteTransaction(uint32_t address, uint32_t value) {
    try {
        {
            std::lock_guard lock(getter_.GetEp0Mutex());
            cyrequests::axi::Write(getter_.GetCyEp0(), address, value, kTimeout, kTimeout);
        }
        VEXO_LOG_INFO("Write AXI 0x{:08x} Data = {:#x}", address, value);
        return 0;
    } catch (const cyrequests::AxiResponseError& e) {
        VEXO_LOG_ERROR("Write AXI 0x{:08x} Data = {:#x} - {:s}", address, value, e.what());
        return e.Code();
    } catch (const std::exception& e) {
        VEXO_LOG_ERROR("Request \"Write AXI\" failed: {:s}", e.what());
        throw;
    }
}

// The result is the register's value, which leaves no room for an error code; a response error is
// therefore thrown here, not returned as in AxiReadTransaction.
unsigned AxiTransfer::AxiRead(peripherals::axi_interface::BusNumber bus, peripherals::axi_interface::Address base,
                              unsigned offset) {
    CheckBus(bus);
    // Unsigned addition: base 0x40000000 with offset 0x10 addresses 0x40000010, and a sum beyond
    // 32 bits wraps around.
    const uint32_t address = static_cast<uint32_t>(base) + offset;
    try {
        uint32_t value = 0;
        {
            std::lock_guard lock(getter_.GetEp0Mutex());
            value = cyrequests::axi::Read(getter_.GetCyEp0(), address, kTimeout, kTimeout);
        }
        VEXO_LOG_INFO("Read AXI 0x{:08x} Data = {:#x}", address, value);
        return value;
    } catch (const cyrequests::AxiResponseError& e) {
        VEXO_LOG_ERROR("Read AXI 0x{:08x} - {:s}", address, e.what());
        throw;
    } catch (const std::exception& e) {
        VEXO_LOG_ERROR("Request \"Read AXI\" failed: {:s}", e.what());
        throw;
    }
}

void AxiTransfer::AxiWrite(peripherals::axi_interface::BusNumber bus, peripherals::axi_interface::Address base,
                           unsigned offset, unsigned value) {
    CheckBus(bus);
    const uint32_t address = static_cast<uint32_t>(base) + offset;
    try {
        {
            std::lock_guard lock(getter_.GetEp0Mutex());
            // One request per call, with the mutex released in between: a read followed by a write
            // of the same register is not atomic towards other threads.
            cyrequests::axi::Write(getter_.GetCyEp0(), address, value, kTimeout, kTimeout);
        }
        VEXO_LOG_INFO("Write AXI 0x{:08x} Data = {:#x}", address, value);
    } catch (const cyrequests::AxiResponseError& e) {
        VEXO_LOG_ERROR("Write AXI 0x{:08x} Data = {:#x} - {:s}", address, value, e.what());
        throw;
    } catch (const std::exception& e) {
        VEXO_LOG_ERROR("Request \"Write AXI\" failed: {:s}", e.what());
        throw;
    }
}

// The direction is not a parameter but bit 0 of the address: 0xA1 reads from device 0x50, 0xA0
// writes to it. A `length` of 0 only polls whether the device answers.
void I2cTransfer::Transfer(peripherals::i2c_interface::BusNumber bus, peripherals::i2c_interface::Address address,
                           unsigned char* sub_address, unsigned sub_address_length, unsigned char* data,
                           unsigned length) {
    const auto bus_number = static_cast<unsigned>(bus);
    const auto address_byte = static_cast<std::uint8_t>(address);
    const bool read = (address_byte & 1) != 0;
    const unsigned seven_bit = address_byte >> 1;
    // Formatted before the request because both the success and the failure lines use it; a null
    // sub-address is shown as empty.
    const std::string sub = sub_address != nullptr ? Bytes(sub_address, sub_address_length) : std::string();
    try {
        // The data must fit into one control packet. The check comes before the mutex, so an
        // oversized request fails without waiting for others.
        if (length > cywrapper::MaxPacketSize(getter_.GetCyEp0())) throw std::runtime_error("Exceeded ep0 packet size");
        {
            std::lock_guard lock(getter_.GetEp0Mutex());
            cyrequests::i2c::Transfer(getter_.GetCyEp0(), static_cast<std::uint8_t>(bus_number), address_byte,
                                      sub_address, sub_address_length, data, length, kTimeout, kTimeout);
        }
    } catch (const cyrequests::I2cError& e) {
        // A poll that gets no acknowledgement is an expected answer, so codes up to 7 are logged
        // at debug level only. The exception is still rethrown: the caller learns the poll's
        // result from it.
        if (length == 0 && e.Code() <= 7)
            VEXO_LOG_DEBUG("Poll I2C-{:d} | {:02X}{:s} | {:s} | NAK {:d} |", bus_number, seven_bit,
                           read ? " (R)" : " (W)", sub, e.Code());
        else
            VEXO_LOG_ERROR("{:s}I2C-{:d} | {:02X} | {:s} | failed: {:s}", read ? "Read " : "Write ", bus_number,
                           seven_bit, sub, e.what());
        throw;
    } catch (const std::exception& e) {
        VEXO_LOG_ERROR("I2C-{:d} failed: {:s}", bus_number, e.what());
        throw;
    }
    // Logged after the mutex is released. For a read, `data` now holds the received bytes; for a
    // write, those that were sent.
    if (length == 0)
        VEXO_LOG_DEBUG("Poll I2C-{:d} | {:02X}{:s} | {:s} | ACK |", bus_number, seven_bit, read ? " (R)" : " (W)", sub);
    else
        VEXO_LOG_INFO("{:s}I2C-{:d} | {:02X} | {:s} | {:s} |", read ? "Read " : "Write ", bus_number, seven_bit, sub,
                      Bytes(data, length));
}

// Sends and receives the same number of bytes, so with a nonzero `length` both `tx` and `rx` must
// hold that many: the log lines read each of them in full.
void SpiTransfer::Transfer(peripherals::spi_interface::BusNumber bus, peripherals::spi_interface::SlaveSelect slave,
                           const unsigned char* tx, unsigned char* rx, unsigned length) {
    const auto bus_number = static_cast<unsigned>(bus);
    const auto ss = static_cast<unsigned>(slave);
    try {
        {
            std::lock_guard lock(getter_.GetEp0Mutex());
            auto& ep = getter_.GetCyEp0();
            if (length > cywrapper::MaxPacketSize(ep)) throw std::runtime_error("Exceeded ep0 packet size");
            // Logged before the request, so the sent bytes are on record even if the transfer
            // fails.
            VEXO_LOG_INFO("Write SPI-{:d}#{:d} | {:s} |", bus_number, ss, Bytes(tx, length));
            cyrequests::spi::Transfer(ep, static_cast<std::uint8_t>(bus_number), static_cast<std::uint8_t>(ss), tx, rx,
                                      length, kTimeout, kTimeout);
        }
        VEXO_LOG_INFO("Read SPI-{:d}#{:d} | {:s} |", bus_number, ss, Bytes(rx, length));
    } catch (const cyrequests::XilError& e) {
        VEXO_LOG_ERROR("SPI-{:d}#{:d} failed: {:s}", bus_number, ss, e.what());
        throw;
    } catch (const std::exception& e) {
        VEXO_LOG_ERROR("SPI-{:d} failed: {:s}", bus_number, e.what());
        throw;
    }
}

}  // namespace vexo_cyusb

// The transfer and request objects against the emulator's own chips and tables: the 24CS512
// EEPROM on I2C (write cycles, polling, the security register), the S25FS128S flash on SPI
// (status, write enable, erase), the AXI register file, the named items and the second
// family's board.
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cyrequests/errors.hpp"
#include "cywrapper/cywrapper.hpp"
#include "kolprequests/requests.hpp"
#include "test_kit/log_capture.hpp"
#include "vexo_cyusb/endpoint_registry.hpp"
#include "vexo_cyusb/enumeration.hpp"
#include "vexo_cyusb/generic_requests.hpp"
#include "vexo_cyusb/kolp_requests.hpp"
#include "vexo_cyusb/transfers.hpp"
#include "vexo_emu/detector.hpp"
#include "vexo_emu/emulator.hpp"
#include "vexo_emu/items.hpp"
#include "vexo_emu/peripherals.hpp"

namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;
using I2cAddress = peripherals::i2c_interface::Address;
using I2cBus = peripherals::i2c_interface::BusNumber;
using SpiBus = peripherals::spi_interface::BusNumber;
using SpiSlave = peripherals::spi_interface::SlaveSelect;

// Gives each test its own emulator and one registry at a time. A test attaches a device first and
// then opens it by the same serial.
class PeripheralsOnEmulator : public ::testing::Test {
protected:
    void SetUp() override { emulator_ = std::make_unique<vexo_emu::Emulator>(); }
    void TearDown() override {
        // The registry holds the opened device and its endpoint, so it is released before the
        // emulator behind them.
        registry_.reset();
        emulator_.reset();
    }

    // The returned reference is the test's back door: it reads and sets the emulated chips
    // directly, past the transfer objects under test.
    vexo_emu::Device& Attach(int type, const std::string& serial) {
        vexo_emu::DeviceProfile profile;
        profile.device_type = type;
        profile.serial = serial;
        return emulator_->Attach(profile);
    }

    // Builds the registry in dependency order: the context is needed to open the device, and the
    // device to get its control endpoint. A second call replaces the registry, so a reference from
    // an earlier call is no longer valid.
    vexo_cyusb::EndpointRegistry& Open(const std::string& serial) {
        registry_ = std::make_unique<vexo_cyusb::EndpointRegistry>("usb:sn:" + serial);
        auto context = std::make_shared<cywrapper::cyusb::Context>();
        registry_->SetCyContext(context);
        registry_->SetCyDevice(vexo_cyusb::OpenDeviceByLocator(context, registry_->GetDeviceLocator()));
        registry_->SetCyEp0(cywrapper::ControlEndPoint0Of(registry_->GetCyDevice()));
        return *registry_;
    }

    std::unique_ptr<vexo_emu::Emulator> emulator_;
    std::unique_ptr<vexo_cyusb::EndpointRegistry> registry_;
};

// Polls the chip until it acknowledges; returns the polls that were not acknowledged, or -1
// when it never answers within the bound.
int PollUntilAcknowledged(vexo_cyusb::I2cTransfer& i2c, std::uint8_t address) {
    // The bound of 50 keeps a chip that stays busy from hanging the test.
    for (int naks = 0; naks < 50; ++naks) {
        try {
            // With no sub-address and no data the transfer just addresses the chip, which makes it
            // a poll for readiness.
            i2c.Transfer(I2cBus::bus0, I2cAddress{address}, nullptr, 0, nullptr, 0);
            // `naks` counts the refused polls before this one, so an immediate answer returns 0.
            return naks;
        } catch (const cyrequests::I2cError& e) {
            // Code 8 means a NACK in the data phase, which a transfer without data should not
            // reach. Errors of other types are not caught and end the test.
            EXPECT_LE(e.Code(), 7) << "a poll refused in the data phase";
        }
    }
    return -1;
}

TEST_F(PeripheralsOnEmulator, EepromPageWriteThenPollingThenReadBack) {
    vexo_emu::Device& device = Attach(5, "E1");
    vexo_emu::Eeprom24cs512& eeprom = device.Eeprom();
    vexo_cyusb::I2cTransfer i2c(Open("E1"));
    // Created after the device is opened, so the count below covers the transfers and not the
    // setup.
    vexo_test::LogCapture log;

    // The memory address 0x0180, high byte first.
    unsigned char sub[] = {0x01, 0x80};
    unsigned char data[16];
    for (int i = 0; i < 16; ++i) data[i] = static_cast<unsigned char>(0x30 + i);
    i2c.Transfer(I2cBus::bus0, I2cAddress{eeprom.MemoryAddress()}, sub, 2, data, 16);
    const int naks = PollUntilAcknowledged(i2c, eeprom.MemoryAddress());
    // At least one refused poll proves that the write cycle was emulated at all; without it the
    // test would pass on a chip that is never busy. The -1 of an exhausted poll fails here too.
    ASSERT_GE(naks, 1) << "the write cycle was not seen";
    EXPECT_EQ(naks, eeprom.BusyNaks());
    // Polls that are refused are the normal course of a write cycle: never an error line.
    EXPECT_EQ(log.CountAt(vexo::log::kVerbosityError), 0u);

    unsigned char back[16] = {};
    // Setting the lowest address bit turns the chip's address into its read form; the sub-address
    // stays the same.
    i2c.Transfer(I2cBus::bus0, I2cAddress{static_cast<std::uint8_t>(eeprom.MemoryAddress() | 1)}, sub, 2, back, 16);
    EXPECT_EQ(std::memcmp(back, data, 16), 0);
    // Looks into the chip's memory directly, so that matching mistakes in the write and read paths
    // cannot cancel out.
    EXPECT_EQ(eeprom.Read(0x0180, 16), std::vector<std::uint8_t>(data, data + 16));
}

TEST_F(PeripheralsOnEmulator, EepromSecurityRegisterIsReadOnlyInItsFirstHalf) {
    vexo_emu::Device& device = Attach(5, "E2");
    vexo_emu::Eeprom24cs512& eeprom = device.Eeprom();
    // A recognisable fill for the first 128 bytes, compared at the end to show that the refused
    // write changed nothing.
    const std::vector<std::uint8_t> factory(128, 0x5A);
    eeprom.SetSecurityRegister(0, factory);
    vexo_cyusb::I2cTransfer i2c(Open("E2"));
    const std::uint8_t security = eeprom.SecurityAddress();

    // The low byte 0x80 is offset 128, the start of the second half; 0x00 further down is the
    // start of the first.
    unsigned char user_half[] = {0x08, 0x80};
    unsigned char data[] = {1, 2, 3, 4};
    i2c.Transfer(I2cBus::bus0, I2cAddress{security}, user_half, 2, data, 4);
    // The write cycle has to be over before the read back, as the chip does not acknowledge while
    // it is busy.
    ASSERT_GE(PollUntilAcknowledged(i2c, security), 0);
    unsigned char back[4] = {};
    i2c.Transfer(I2cBus::bus0, I2cAddress{static_cast<std::uint8_t>(security | 1)}, user_half, 2, back, 4);
    EXPECT_EQ(std::memcmp(back, data, 4), 0);

    unsigned char factory_half[] = {0x08, 0x00};
    // Started just before the refused write, so the polls above are not counted.
    vexo_test::LogCapture log;
    try {
        i2c.Transfer(I2cBus::bus0, I2cAddress{security}, factory_half, 2, data, 4);
        ADD_FAILURE() << "the read-only half took a write";
    } catch (const cyrequests::I2cError& e) {
        // The NACK comes in the data phase, code 8, which separates a protected target from a busy
        // chip that refuses its address.
        EXPECT_EQ(e.Code(), 8);
        EXPECT_STREQ(e.what(), "I2c error 8: Slave sent a NACK during the data phase of a transfer.");
    }
    // A refused data write is logged as one error, in contrast to refused polls, which leave no
    // error line.
    EXPECT_EQ(log.CountAt(vexo::log::kVerbosityError), 1u);
    const auto reg = eeprom.SecurityRegister();
    EXPECT_EQ(std::vector<std::uint8_t>(reg.begin(), reg.begin() + 128), factory);
}

// Flash commands as the flash driver sends them, each one chip-select assertion.
struct Flash {
    vexo_cyusb::SpiTransfer& spi;

    // The bus shifts in one byte for each byte sent, so the reply has the length of the command,
    // and the answer sits behind the positions taken by opcode, address and dummy bytes.
    std::vector<unsigned char> Command(std::vector<unsigned char> tx) {
        std::vector<unsigned char> rx(tx.size());
        spi.Transfer(SpiBus::bus0, SpiSlave::ss0, tx.data(), rx.data(), static_cast<unsigned>(tx.size()));
        return rx;
    }
    // Byte 0 is shifted in while the opcode 0x05 still goes out; the register is in byte 1,
    // clocked by the filler byte.
    unsigned char Status() { return Command({0x05, 0x00})[1]; }
    // Status reads until WIP clears; the number of reads that found it set, -1 past the bound.
    int WaitWhileBusy() {
        // The count of busy reads is what tells the tests whether an operation took time: 0 means
        // that it was never seen busy.
        for (int busy = 0; busy < 50; ++busy)
            if ((Status() & 0x01) == 0) return busy;
        return -1;
    }
};

TEST_F(PeripheralsOnEmulator, FlashStatusWriteEnableAndErase) {
    vexo_emu::Device& device = Attach(5, "F1");
    vexo_emu::FlashS25fs128s& chip = device.Flash();
    // An erased flash reads 0xFF, so the area is filled with zeros first; otherwise the erase
    // would leave nothing to see.
    chip.Write(0x1000, std::vector<std::uint8_t>(64, 0x00));
    vexo_cyusb::SpiTransfer spi(Open("F1"));
    Flash flash{spi};

    // Mask 0x03 covers WIP in bit 0 and WEL in bit 1: the chip starts idle and not write-enabled.
    EXPECT_EQ(flash.Status() & 0x03, 0);
    // The erase needs the write enable latch set by its own command beforehand.
    flash.Command({0x06});
    EXPECT_EQ(flash.Status() & 0x02, 0x02) << "write enable not latched";
    flash.Command({0xDC, 0x00, 0x00, 0x10, 0x00});  // the sector holding 0x1000
    EXPECT_GE(flash.WaitWhileBusy(), 1) << "the erase was never busy";
    // Mask 0x22 is WEL, 0x02, with E_ERR, 0x20: a finished erase drops the latch and reports no
    // error.
    EXPECT_EQ(flash.Status() & 0x22, 0) << "WEL or E_ERR left set";
    // One opcode, four address bytes and one dummy byte make six positions, so the data starts at
    // index 6; the four trailing zeros clock out four bytes.
    const auto read = flash.Command({0x0C, 0x00, 0x00, 0x10, 0x00, 0x00, 0, 0, 0, 0});
    EXPECT_EQ(std::vector<unsigned char>(read.begin() + 6, read.end()), std::vector<unsigned char>(4, 0xFF));
    EXPECT_EQ(chip.Erases(), 1);

    // An erase that fails reports E_ERR in the status register and, as the chip does, stays
    // busy with it until clear status.
    chip.FailNextErase();
    // The latch was cleared by the first erase, so it has to be set again.
    flash.Command({0x06});
    flash.Command({0xDC, 0x00, 0x00, 0x20, 0x00});
    // All 50 status reads find WIP set, which is why the helper returns its -1.
    EXPECT_EQ(flash.WaitWhileBusy(), -1) << "the error left the busy state";
    // Mask 0x21 is E_ERR with WIP; both have to be set together.
    EXPECT_EQ(flash.Status() & 0x21, 0x21);
    // Clear status ends the failure: busy, error and write enable bits are all zero afterwards.
    flash.Command({0x30});
    EXPECT_EQ(flash.Status(), 0x00);
}

TEST_F(PeripheralsOnEmulator, AxiRegisterFileResponses) {
    vexo_emu::Device& device = Attach(5, "X1");
    vexo_emu::AxiRegisters& regs = device.Axi();
    regs.Set(0x00100000, 0x12345678);
    // Addresses 4, 8 and 12 bytes on answer with the responses 1, 2 and 3, while the first
    // register reads normally.
    regs.SetResponse(0x00100004, 1);
    regs.SetResponse(0x00100008, 2);
    regs.SetResponse(0x0010000C, 3);
    vexo_cyusb::AxiTransfer axi(Open("X1"));

    struct Case {
        std::uint32_t address;
        int response;
    };
    for (const Case& c : {Case{0x00100000, 0}, Case{0x00100004, 1}, Case{0x00100008, 2}, Case{0x0010000C, 3}}) {
        SCOPED_TRACE(c.address);
        // A preset that differs from the register's content shows whether the call wrote to it: on
        // a nonzero response the caller's variable has to keep it.
        std::uint32_t value = 0xAAAAAAAA;
        // This layer returns the bus response as a number, whereas the request function beneath
        // reports it by throwing AxiResponseError.
        EXPECT_EQ(axi.AxiReadTransaction(c.address, value), c.response);
        EXPECT_EQ(value, c.response == 0 ? 0x12345678u : 0xAAAAAAAAu);
    }
    EXPECT_EQ(axi.AxiWriteTransaction(0x00200000, 0xFEED), 0);
    EXPECT_EQ(regs.Get(0x00200000), 0xFEEDu);
    // The response set for an address applies to writes as well as to reads.
    EXPECT_EQ(axi.AxiWriteTransaction(0x00100008, 1), 2);
}

TEST_F(PeripheralsOnEmulator, NamedItemsOfTheControllersTable) {
    vexo_emu::Device& device = Attach(5, "N1");
    vexo_emu::ItemTable& table = device.Items();
    // The table is filled before the lists are queried, so that the queries find these items and
    // the names below can be resolved.
    table.SetVersions({{"Firmware", "3.1.4"}});
    table.SetStates({{.name = "Power", .value = 0, .min = 0, .max = 1}});
    table.SetAdcs({{.name = "Temp", .value = 36.6f, .min = -40.0f, .max = 125.0f}});
    table.SetCommands({{.name = "Reset"}, {.name = "Readout", .reply = {1, 2, 3, 4}}});
    vexo_cyusb::GenericRequests items(Open("N1"));
    items.QueryVersionList();
    items.QueryStateList();
    items.QueryAdcList();
    items.QueryCommandList();

    EXPECT_EQ(items.GetVersion("Firmware", 1000), "3.1.4");
    EXPECT_FLOAT_EQ(items.GetAdc("Temp", 1000), 36.6f);
    EXPECT_EQ(items.GetAdcRange("Temp"), std::make_pair(-40.0f, 125.0f));
    // The limits are 0 and 1, so this is the highest accepted value and the 2 tried below is just
    // outside. The device refuses that one, and it arrives as a FirmwareError.
    items.SetState("Power", 1, 1000);
    EXPECT_EQ(table.State("Power"), 1);
    EXPECT_THROW(items.SetState("Power", 2, 1000), cyrequests::FirmwareError);
    EXPECT_EQ(items.GetStateLimits("Power"), std::make_pair(0, 1));
    items.InvokeCommand("Reset", 1000);
    EXPECT_EQ(table.InvocationCount("Reset"), 1u);
    // Zeroed first, so the check of the last byte shows that the whole four-byte reply was
    // delivered.
    unsigned char reply[4] = {};
    items.InvokeCommandDataIn("Readout", reply, 4, 1000);
    EXPECT_EQ(reply[3], 4);
}

TEST_F(PeripheralsOnEmulator, SecondFamilyBoard) {
    vexo_emu::Device& device = Attach(7, "K1");
    vexo_emu::KolpBoard& board = device.Kolp();
    // Two rows of two give the four chips counted below, which makes index 2 a valid chip for the
    // register image.
    board.SetChipLayout(2, 2);
    board.SetBiasRange(-100.0f, 100.0f);
    vexo_cyusb::KolpRequests kolp(Open("K1"));

    EXPECT_EQ(kolp.ChipCount(), 4);
    std::array<std::uint8_t, 32> image{};
    // Multiples of 5 up to 155 fit a byte without wrapping, so all 32 values differ and a shifted
    // image would not match.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 5);
    kolp.WriteFsr(2, image.data());
    EXPECT_EQ(board.Fsr(2), image);
    std::array<std::uint8_t, 32> back{};
    kolp.ReadFsr(2, back.data());
    EXPECT_EQ(back, image);

    kolp.SetBiasVoltage(50.0f);
    // Checked on the board and then through the request, so that the two directions are verified
    // separately.
    EXPECT_FLOAT_EQ(board.Bias(), 50.0f);
    EXPECT_FLOAT_EQ(kolp.GetBiasVoltage(), 50.0f);
    EXPECT_THAT([&] { kolp.SetBiasVoltage(150.0f); },
                ThrowsMessage<kolprequests::KOLPRequestsError>(
                    StrEq("KOLPRequests error 0: Requested bias value is above valid range.")));
    EXPECT_THAT([&] { kolp.SetBiasVoltage(-150.0f); },
                ThrowsMessage<kolprequests::KOLPRequestsError>(
                    StrEq("KOLPRequests error 1: Requested bias value is below valid range.")));
    // Both refused voltages left the last accepted bias in place.
    EXPECT_FLOAT_EQ(board.Bias(), 50.0f);

    // The call returns with the acquisition still running; it goes on until AcquireStop.
    kolp.AcquireHwMultiFrame(0.1f);
    EXPECT_TRUE(board.Running());
    EXPECT_FLOAT_EQ(board.LastShutterTime(), 0.1f);
    kolp.AcquireStop();
    EXPECT_FALSE(board.Running());

    // Sixteen rows and sixteen columns, low byte first, ask for 256 entries where the reply has
    // room for 248.
    std::vector<std::uint8_t> oversized = {16, 0, 0, 0, 16, 0, 0, 0};
    // Zero-fills up to the full reply length, so the refusal is due to the counts and not to
    // missing bytes.
    oversized.resize(256);
    board.SetLayoutReply(oversized);
    // ChipCount succeeded earlier in this test; that it fails now shows that the layout is
    // requested anew.
    EXPECT_THAT([&] { kolp.ChipCount(); }, ThrowsMessage<kolprequests::KOLPRequestsError>(
                                                StrEq("KOLPRequests error 5: Chip config buffer overflow.")));
}

}  // namespace

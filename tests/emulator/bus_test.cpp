// The buses behind the controller: I2C with the 24CS512 EEPROM, SPI with the S25FS128S flash,
// and the AXI register file, each through its vendor request.
#include "vendor_fixture.hpp"

namespace vexo_emu::test {
namespace {

constexpr std::uint8_t kI2c = 0x92, kSpi = 0xD5, kAxi = 0xB1;

class BusTest : public VendorTest {
protected:
    // One SPI exchange: OUT clocks tx, IN returns what came back.
    std::vector<std::uint8_t> Spi(std::uint8_t bus, std::vector<std::uint8_t> tx) {
        const auto length = static_cast<std::uint16_t>(tx.size());
        EXPECT_TRUE(Out(kSpi, 0, bus, std::move(tx)));
        return In(kSpi, 0, bus, length).value_or(std::vector<std::uint8_t>{});
    }
    std::uint8_t FlashStatus(std::uint8_t bus = 0) { return Spi(bus, {0x05, 0x00}).at(1); }
    static std::vector<std::uint8_t> Command(std::uint8_t opcode, std::uint32_t address, std::size_t extra = 0) {
        std::vector<std::uint8_t> tx = {opcode, static_cast<std::uint8_t>(address >> 24),
                                        static_cast<std::uint8_t>(address >> 16),
                                        static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
        tx.resize(tx.size() + extra, 0xFF);
        return tx;
    }
};

TEST_F(BusTest, EepromPageWriteIsPolledAndReadBack) {
    Start(5);
    Eeprom24cs512& eeprom = device_->Eeprom();
    // The framing example: address 0xA0, sub-address 0x01 0x80, three bytes.
    ASSERT_TRUE(Out(kI2c, 0x0180, 0x03A0, {1, 2, 3}));
    const auto log = device_->ControlLog();
    EXPECT_EQ(log.back().setup.value, 0x0180);
    EXPECT_EQ(log.back().setup.index, 0x03A0);
    EXPECT_EQ(ProbeStatus(), 0u);
    // The write cycle: the chip acknowledges nothing for three polls.
    int naks = 0;
    while (!Out(kI2c, 0, 0x00A0) && naks < 10) {
        ++naks;
        EXPECT_EQ(ReadStatus(), 0x01000000u);  // preamble byte 0 not acknowledged
    }
    EXPECT_EQ(naks, 3);
    EXPECT_EQ(eeprom.Read(0x180, 3), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(In(kI2c, 0x017F, 0x03A1, 5), (std::vector<std::uint8_t>{0xFF, 1, 2, 3, 0xFF}));

    // A write wraps inside its 128-byte page; a read runs on across pages.
    eeprom.SetBusyPolls(0);
    ASSERT_TRUE(Out(kI2c, 0x007E, 0x03A0, {7, 8, 9, 10}));
    EXPECT_EQ(eeprom.Read(0x7E, 2), (std::vector<std::uint8_t>{7, 8}));
    EXPECT_EQ(eeprom.Read(0x00, 2), (std::vector<std::uint8_t>{9, 10}));
    EXPECT_EQ(eeprom.Read(0x80, 1), (std::vector<std::uint8_t>{0xFF}));
    EXPECT_EQ(In(kI2c, 0xFFFF, 0x03A1, 2), (std::vector<std::uint8_t>{0xFF, 9}));  // wraps at 64 KiB
    EXPECT_EQ(eeprom.PageWrites(), 2);
}

TEST_F(BusTest, SecurityRegisterKeepsItsFactoryHalf) {
    Start(5);
    Eeprom24cs512& eeprom = device_->Eeprom();
    eeprom.SetBusyPolls(1);
    const auto factory = eeprom.SecurityRegister();
    auto read = In(kI2c, 0x0800, 0x03B1, 16);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, std::vector<std::uint8_t>(factory.begin(), factory.begin() + 16));

    EXPECT_FALSE(Out(kI2c, 0x0800, 0x03B0, {0}));  // read-only half
    EXPECT_EQ(ReadStatus(), 0x01000008u);          // refused in the data phase
    EXPECT_EQ(eeprom.SecurityRegister(), factory);

    ASSERT_TRUE(Out(kI2c, 0x0880, 0x03B0, {0xAB, 0xCD}));
    EXPECT_FALSE(In(kI2c, 0x0880, 0x03B1, 2));  // still in its write cycle
    EXPECT_EQ(In(kI2c, 0x0880, 0x03B1, 2), (std::vector<std::uint8_t>{0xAB, 0xCD}));
}

TEST_F(BusTest, I2cAddressingFaults) {
    Start(5);
    struct Case {
        const char* what;
        bool in;
        std::uint16_t index;
        std::uint32_t word;
    };
    const Case cases[] = {
        {"nobody at 0x50", false, 0x0350, 0x01000000},
        {"read flag on an OUT request", false, 0x03A1, 0x40},
        {"sub-address length 3", false, 0x07A0, 0x40},
        {"one-byte sub-address to a two-byte chip", false, 0x01A0, 0x01000008},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(Out(kI2c, 0, c.index, {1}));
        EXPECT_EQ(ReadStatus(), c.word);
    }
    // The board of types 5 and 6 has a second EEPROM strapped to select 3.
    device_->Eeprom(3).SetBusyPolls(0);
    ASSERT_TRUE(Out(kI2c, 0x0000, 0x03A6, {0x42}));
    EXPECT_EQ(device_->Eeprom(3).Read(0, 1), (std::vector<std::uint8_t>{0x42}));
    EXPECT_EQ(device_->Eeprom(0).Read(0, 1), (std::vector<std::uint8_t>{0xFF}));
}

TEST_F(BusTest, FlashLayoutRegistersAndEraseProgramCycle) {
    Start(3);  // second family: flashes on bus 0 and bus 1
    FlashS25fs128s& flash = device_->Flash(1);
    for (unsigned layout = 0; layout < 8; ++layout) {
        flash.SetLayout(layout);
        const std::uint8_t a = Spi(1, {0x65, 0, 0, 2, 0, 0}).at(5);
        const std::uint8_t b = Spi(1, {0x65, 0, 0, 4, 0, 0}).at(5);
        EXPECT_EQ(2u * ((a >> 3) & 1) + 4u * ((b >> 1) & 1) + ((b >> 3) & 1), layout);
    }
    flash.SetLayout(0);  // eight 4 KiB sectors first
    flash.SetBusyPolls(2);
    EXPECT_EQ(FlashStatus(1), 0x00);
    Spi(1, Command(0xDC, 0x10000));  // without write enable: ignored
    EXPECT_EQ(flash.Erases(), 0);

    flash.Write(0x1000, std::vector<std::uint8_t>(8, 0x00));
    Spi(1, {0x06});
    EXPECT_EQ(FlashStatus(1), 0x02);  // WEL
    Spi(1, Command(0x21, 0x1000));
    EXPECT_EQ(FlashStatus(1), 0x01);  // WIP, WEL cleared
    EXPECT_EQ(FlashStatus(1), 0x01);
    EXPECT_EQ(FlashStatus(1), 0x00);
    EXPECT_EQ(flash.Read(0x1000, 8), std::vector<std::uint8_t>(8, 0xFF));

    Spi(1, {0x06});
    auto program = Command(0x12, 0x10FE, 3);
    program[5] = 0x11;  // wraps inside the 256-byte page
    program[6] = 0x22;
    program[7] = 0x33;
    Spi(1, program);
    int polls = 0;
    while ((FlashStatus(1) & 0x01) && polls < 10) ++polls;
    EXPECT_EQ(polls, 2);
    EXPECT_EQ(flash.Read(0x10FE, 2), (std::vector<std::uint8_t>{0x11, 0x22}));
    EXPECT_EQ(flash.Read(0x1000, 1), (std::vector<std::uint8_t>{0x33}));
    const auto data = Spi(1, Command(0x0C, 0x10FE, 3));  // 4-byte address, 1 dummy, 2 data
    EXPECT_EQ(std::vector<std::uint8_t>(data.begin() + 6, data.end()), (std::vector<std::uint8_t>{0x11, 0x22}));
    EXPECT_EQ(device_->Flash(0).Programs(), 0);  // the other bus's flash saw nothing
}

TEST_F(BusTest, FlashReportsEraseAndProgramErrors) {
    Start(5);
    FlashS25fs128s& flash = device_->Flash();
    flash.SetBusyPolls(0);
    struct Case {
        const char* what;
        std::function<void()> arm;
        std::vector<std::uint8_t> command;
        std::uint8_t status;
    };
    // An error bit keeps WIP set (nothing else is taken meanwhile) until clear status.
    const Case cases[] = {
        {"failed erase", [&] { flash.FailNextErase(); }, Command(0xDC, 0), 0x21},
        {"4 KiB erase in a 64 KiB layout", [] {}, Command(0x21, 0), 0x21},
        {"failed program", [&] { flash.FailNextProgram(); }, Command(0x12, 0, 1), 0x41},
        {"good erase", [] {}, Command(0xDC, 0), 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arm();
        Spi(0, {0x06});
        Spi(0, c.command);
        EXPECT_EQ(FlashStatus(), c.status);
        if (c.status == 0) continue;
        Spi(0, {0x06});
        EXPECT_EQ(FlashStatus(), c.status) << "write enable taken while the error holds";
        Spi(0, {0x30});
        EXPECT_EQ(FlashStatus(), 0x00);
    }
    Spi(0, {0x06});
    Spi(0, {0x04});
    EXPECT_EQ(FlashStatus(), 0x00);  // write disable
    // An IN without an exchange before it has nothing to return.
    EXPECT_FALSE(In(kSpi, 0, 0, 2));
    EXPECT_EQ(ReadStatus(), 0x40u);
}

TEST_F(BusTest, AxiRegistersAndResponses) {
    Start(5);
    AxiRegisters& axi = device_->Axi();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
    axi.OnWrite([&](std::uint32_t a, std::uint32_t v) { seen.emplace_back(a, v); });
    ASSERT_TRUE(Out(kAxi, 0x0010, 0x4000, Bytes<std::uint32_t>(0xDEADBEEF)));
    EXPECT_EQ(ProbeStatus(), 0u);
    EXPECT_EQ(axi.Get(0x40000010), 0xDEADBEEFu);
    EXPECT_EQ(As<std::uint32_t>(*In(kAxi, 0x0010, 0x4000, 4)), 0xDEADBEEFu);
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x40000010, 0xDEADBEEF}}));

    for (unsigned response = 1; response <= 3; ++response) {
        SCOPED_TRACE(response);
        axi.SetResponse(0x40000020, response);
        EXPECT_FALSE(In(kAxi, 0x0020, 0x4000, 4));
        EXPECT_EQ(ReadStatus(), 0x02000000u + response);
        EXPECT_FALSE(Out(kAxi, 0x0020, 0x4000, Bytes<std::uint32_t>(1)));
        EXPECT_EQ(ReadStatus(), 0x02000000u + response);
    }
    EXPECT_EQ(As<std::uint32_t>(*In(kAxi, 0x0000, 0x1234, 4)), 0u);  // unmapped reads 0
    axi.SetUnmappedResponse(3);
    EXPECT_FALSE(In(kAxi, 0x0000, 0x1234, 4));
    EXPECT_EQ(ReadStatus(), 0x02000003u);
    EXPECT_TRUE(In(kAxi, 0x0010, 0x4000, 4));  // mapped registers still answer
}

}  // namespace
}  // namespace vexo_emu::test

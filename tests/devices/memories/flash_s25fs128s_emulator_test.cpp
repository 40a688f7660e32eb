// The S25FS128S driver through vexo_flash_* against the emulated flash on SPI bus 0 (first
// family) and on buses 0 and 1 (second family): the six layouts and the two refused ones, the
// commands of reads and programs as the chip saw them, the range checks, and the chip's
// failures: error bits, a chip that never finishes, a write enable that does not latch, no chip.
#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "memory_fixture.hpp"

namespace memories_test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Handed to Requests() to pick the SPI commands out of the device's control log.
constexpr std::uint8_t kSpi = 0xD5;
// For lengths that wrap when added to an address: 0x100 + (kHuge - 0x80) comes to 0x7F and would
// look like a range inside the flash.
constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();

// Test parameter: the device type to open and the SPI bus whose flash is tested.
struct Bus {
    int type;
    int bus;
};

// A run of `count` sectors of `size` bytes each; a layout is a list of such runs without gaps from
// address 0.
struct Region {
    std::uint32_t size;
    std::uint32_t count;
};

// The data sheet's six sector layouts, in address order.
const std::vector<Region> kLayouts[] = {
    {{4096, 8}, {32768, 1}, {65536, 255}},  {{4096, 8}, {229376, 1}, {262144, 63}},
    {{65536, 255}, {32768, 1}, {4096, 8}},  {{262144, 63}, {229376, 1}, {4096, 8}},
    {{65536, 256}},                         {{262144, 64}},
};

class SpiFlash : public MemoryDevice, public ::testing::WithParamInterface<Bus> {
protected:
    // The layout is set on the emulated chip in the callback, because the driver reads the
    // configuration once and keeps it. To change the layout, a test has to Close() and open again.
    vexo_emu::Device& OpenWithLayout(unsigned layout) {
        return Open(GetParam().type, [&](vexo_emu::Device& d) { Chip(d).SetLayout(layout); });
    }
    // Takes the device as an argument for use inside the callback of Open(), which works on the
    // device it is handed; the overload below uses the one already open.
    vexo_emu::FlashS25fs128s& Chip(vexo_emu::Device& d) const {
        return d.Flash(static_cast<std::uint8_t>(GetParam().bus), 0);
    }
    vexo_emu::FlashS25fs128s& Chip() const { return Chip(*device_); }
    std::string Id() const { return SpiFlashId(GetParam().bus); }

    // The bytes of each SPI command sent to this flash (OUT requests of its bus).
    std::vector<std::vector<std::uint8_t>> Commands() const {
        std::vector<std::vector<std::uint8_t>> out;
        for (const auto& r : Requests(kSpi, false))
            if (r.setup.index == GetParam().bus && r.setup.value == 0) out.push_back(r.out_data);
        return out;
    }
};

TEST_P(SpiFlash, EveryLayoutIsReportedAsTheRegistersSelectIt) {
    for (unsigned index = 0; index < 6; ++index) {
        SCOPED_TRACE(index);
        Close();
        OpenWithLayout(index);
        const auto& layout = kLayouts[index];
        ASSERT_EQ(RegionCount(Id()).value, static_cast<int>(layout.size()));
        // Running totals of the address and sector number where the next region begins. For layout
        // 0 the address goes from 0 to 0x8000, 0x10000 and 0x1000000.
        std::uint32_t start = 0;
        int sector = 0;
        for (std::size_t r = 0; r < layout.size(); ++r) {
            EXPECT_EQ(SectorCount(Id(), static_cast<int>(r)).value, layout[r].count);
            EXPECT_EQ(SectorSize(Id(), static_cast<int>(r)).value, layout[r].size);
            const RangeAnswer first = SectorRange(Id(), sector);
            EXPECT_EQ(first.first, start);
            EXPECT_EQ(first.last, start + layout[r].size - 1);
            // Both totals move on before the second range is asked for, so `sector - 1` is the
            // last sector of this region and must end right before the next one.
            sector += static_cast<int>(layout[r].count);
            start += layout[r].size * layout[r].count;
            const RangeAnswer last = SectorRange(Id(), sector - 1);
            EXPECT_EQ(last.last, start - 1);
        }
        // Whatever the mix of sectors, the regions add up to 16 MiB.
        EXPECT_EQ(start, 0x1000000u);
        // After the loop `sector` is the total number of sectors, and so the first invalid one.
        for (int bad : {sector, -1}) {
            EXPECT_EQ(SectorRange(Id(), bad).code, -3);
            EXPECT_EQ(SectorRange(Id(), bad).error, "Unexpected sector");
        }
        for (int bad : {static_cast<int>(layout.size()), -1}) {
            EXPECT_EQ(SectorCount(Id(), bad).error, "Unexpected region");
            EXPECT_EQ(SectorSize(Id(), bad).code, -3);
        }
        // Read once: two register reads, then never again.
        EXPECT_THAT(Chip().Opcodes(), ElementsAre(0x65, 0x65));
    }
    // The examples of the two common layouts.
    EXPECT_EQ(SectorRange(Id(), 5).first, 5u * 262144);  // layout 5 is open now
    Close();
    OpenWithLayout(4);
    // 255 * 0x10000 = 0xFF0000, the last of 256 equal sectors.
    EXPECT_EQ(SectorRange(Id(), 255).first, 0xFF0000u);
    EXPECT_EQ(SectorRange(Id(), 255).last, 0xFFFFFFu);
    Close();
    OpenWithLayout(0);
    // Eight sectors of 4 KiB end at 0x8000. Sector 8 is the single one of 32 KiB, and from sector
    // 9 on they are 64 KiB each, starting at 0x10000.
    EXPECT_EQ(SectorRange(Id(), 8).first, 0x8000u);
    EXPECT_EQ(SectorRange(Id(), 8).last, 0xFFFFu);
    EXPECT_EQ(SectorRange(Id(), 9).first, 0x10000u);
}

TEST_P(SpiFlash, AnInvalidConfigurationIsRefusedOnEveryCallAndReadOnlyOnce) {
    for (unsigned index : {6u, 7u}) {
        SCOPED_TRACE(index);
        Close();
        OpenWithLayout(index);
        const std::vector<std::uint8_t> data(16, 0);
        // Six different calls on one opening. Each must fail by itself, so the refusal has to be
        // remembered and not just reported to the first caller.
        const int codes[] = {RegionCount(Id()).code,   SectorCount(Id(), 0).code, SectorSize(Id(), 0).code,
                             SectorRange(Id(), 0).code, Read(Id(), 0, 16).code,    Program(Id(), 0, data).code};
        EXPECT_THAT(codes, ::testing::Each(-1));
        EXPECT_EQ(Read(Id(), 0, 1).error, "Unexpected flash memory configuration");
        // Still just the two register reads of the first call: the failed configuration is neither
        // read again nor followed by a read or an erase.
        EXPECT_THAT(Chip().Opcodes(), ElementsAre(0x65, 0x65));
    }
}

TEST_P(SpiFlash, ReadsAreFastReadsOf256BytesWithinSixteenMebibytes) {
    OpenWithLayout(4);
    const auto head = Pattern(600, 3);
    Chip().Write(0, head);
    // Known content at the very end of the flash, for the cases that stop exactly at its last
    // byte.
    Chip().Write(0xFFFFF0, Pattern(16, 4));
    ASSERT_EQ(RegionCount(Id()).code, 0);  // the configuration is read before the cases
    struct Case {
        std::uint32_t address;
        std::size_t length;
        std::vector<std::size_t> pieces;  // data bytes of each fast read
        const char* error;
    };
    // 600 bytes become reads of 256, 256 and 88. 0xFFFFFF + 1 reaches exactly the end at 0x1000000
    // and passes, one byte more does not; a length of 0 sends nothing.
    const Case cases[] = {
        {0, 600, {256, 256, 88}, ""},
        {0xFFFFFF, 1, {1}, ""},
        {0xFFFFF0, 16, {16}, ""},
        {0x10, 0, {}, ""},
        {0xFFFFFF, 2, {}, "Exceeded 128 Mbit flash address range"},
        {0x1000000, 1, {}, "Exceeded 128 Mbit flash address range"},
        {0, kHuge, {}, "Exceeded 128 Mbit flash address range"},
        {0x100, kHuge - 0x80, {}, "Exceeded 128 Mbit flash address range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.address << " + " << std::dec << c.length);
        device_->ClearControlLog();
        const Outcome o = Read(Id(), c.address, c.length);
        const auto commands = Commands();
        // Must hold before the loop, which uses one index for both lists. For refused cases it
        // also shows that no command was sent.
        ASSERT_EQ(commands.size(), c.pieces.size());
        std::uint32_t address = c.address;
        for (std::size_t i = 0; i < commands.size(); ++i) {
            const auto& cmd = commands[i];
            // The opcode, four address bytes and one more byte precede the data, so a read of 88
            // bytes is a command of 94.
            ASSERT_EQ(cmd.size(), 6 + c.pieces[i]);
            EXPECT_EQ(cmd[0], 0x0C);
            // The address is sent high byte first and must move on by the size of each piece.
            EXPECT_EQ((std::uint32_t{cmd[1]} << 24) | (cmd[2] << 16) | (cmd[3] << 8) | cmd[4], address);
            address += static_cast<std::uint32_t>(c.pieces[i]);
        }
        if (*c.error) {
            ExpectRefusedUnsent(o, c.length, c.error);
            continue;
        }
        ASSERT_EQ(o.code, 0) << o.error;
        EXPECT_EQ(o.length, c.length);
        EXPECT_EQ(o.data, Chip().Read(c.address, c.length));
    }
    // Compares with the pattern itself instead of what the emulated chip reports, as the loop
    // does.
    EXPECT_TRUE(std::equal(head.begin(), head.end(), Read(Id(), 0, 600).data.begin()));
}

TEST_P(SpiFlash, ProgrammingErasesOneSectorThenProgramsItsPages) {
    struct Case {
        unsigned layout;
        std::uint32_t address;
        std::size_t length;
        std::uint8_t erase;  // 0: refused with "Write address range is invalid"
    };
    // The erase opcode follows the size of the sector at the address: 0x21 for 4 KiB and 0xDC for
    // the larger ones. In layout 2, 0xFF8000 is the first small sector after 255 * 64 KiB + 32
    // KiB. The refused cases start inside a sector, run past its end or lie beyond the flash; a
    // length of 0 is accepted and still erases.
    const Case cases[] = {
        {0, 0x1000, 100, 0x21},     {0, 0x8000, 600, 0xDC},   {4, 0x20000, 65536, 0xDC},
        {2, 0xFF8000, 4096, 0x21},  {5, 0x40000, 0, 0xDC},    {4, 0x1000, 100, 0},
        {4, 0x10000, 65537, 0},     {0, 0x1000, 4097, 0},     {4, 0x1000000, 1, 0},
        {4, 0xFFFFFFFF, 1, 0},      {4, 0x10000, kHuge, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.layout << ": " << std::hex << c.address << " + " << std::dec
                                          << c.length);
        Close();
        OpenWithLayout(c.layout);
        ASSERT_EQ(RegionCount(Id()).code, 0);
        // Old data around and inside the sector: the erase must clear it first.
        if (c.erase && c.address > 0) Chip().Write(c.address - 1, std::vector<std::uint8_t>(c.length + 2, 0x00));
        device_->ClearControlLog();
        // The chip's opcode list is not cleared, so its size is noted here and only what follows
        // belongs to this program. The register reads of RegionCount() are thus left out.
        const auto before = Chip().Opcodes().size();
        const auto data = Pattern(c.erase ? c.length : 16, c.address);
        const Outcome o = Program(Id(), c.address, data, c.length);
        const auto all = Chip().Opcodes();
        const std::vector<std::uint8_t> opcodes(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        if (!c.erase) {
            ExpectRefusedUnsent(o, c.length, "Write address range is invalid");
            continue;
        }
        ASSERT_EQ(o.code, 0) << o.error;
        EXPECT_EQ(o.length, c.length);
        // Rounded up: 100 bytes need one page, 600 need three, and 0 need none.
        const std::size_t pages = (c.length + 255) / 256;
        EXPECT_EQ(std::count(opcodes.begin(), opcodes.end(), c.erase), 1);
        EXPECT_EQ(std::count(opcodes.begin(), opcodes.end(), 0x12), static_cast<long>(pages));
        // The last command is the write disable, so the chip is not left open to writes.
        EXPECT_EQ(opcodes.back(), 0x04);
        EXPECT_EQ(Chip().Read(c.address, c.length), data);
        // The byte before the sector was set to 0 above. An erase that reached too far would have
        // changed it.
        EXPECT_EQ(Chip().Read(c.address - 1, 1), std::vector<std::uint8_t>{0x00});  // outside: untouched
        const Outcome back = Read(Id(), c.address, c.length);
        ASSERT_EQ(back.code, 0) << back.error;
        EXPECT_EQ(back.data, data);
    }
}

// Each failure ends at once (or at its deadline) and leaves the chip usable for reads.
TEST_P(SpiFlash, ChipFailuresEndTheProgramAndTheNextReadWorks) {
    struct Case {
        const char* name;
        std::function<void(vexo_emu::FlashS25fs128s&)> fault;
        const char* error;
        bool erased;  // the erase was taken
    };
    // The write enable that does not latch shows as a failed erase, because the erase is the first
    // command that depends on it. In the cases marked false no page may be programmed.
    const Case cases[] = {
        {"erase error", [](auto& f) { f.FailNextErase(); }, "Failed to erase sector", false},
        {"program error", [](auto& f) { f.FailNextProgram(); }, "Failed to program page", true},
        {"write enable does not latch", [](auto& f) { f.SetWriteEnableLatches(false); }, "Failed to erase sector",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Close();
        OpenWithLayout(4);
        // Lies in the sector after the one programmed, so the erase does not touch it and it can
        // prove that reads work after the failure.
        Chip().Write(0x30000, std::vector<std::uint8_t>(16, 0x5A));
        c.fault(Chip());
        // 300 bytes are two pages. A program error on the first must keep the second from being
        // sent, which is why one program is expected below and not two.
        const Outcome o = Program(Id(), 0x20000, Pattern(300, 1));
        EXPECT_EQ(o.code, -1);
        EXPECT_EQ(o.error, c.error);
        EXPECT_EQ(o.length, 300u);  // nothing reported as written
        if (c.erased) {
            const auto ops = Chip().Opcodes();
            // Clear status, then write disable, after the failed poll.
            ASSERT_GE(ops.size(), 2u);
            EXPECT_THAT(std::vector<std::uint8_t>(ops.end() - 2, ops.end()), ElementsAre(0x30, 0x04));
        }
        EXPECT_EQ(Chip().Programs(), c.erased ? 1 : 0);
        const Outcome next = Read(Id(), 0x30000, 16);
        ASSERT_EQ(next.code, 0) << next.error;
        EXPECT_EQ(next.data, std::vector<std::uint8_t>(16, 0x5A));
    }
}

TEST_P(SpiFlash, AChipThatNeverFinishesFailsAtTheDeadline) {
    OpenWithLayout(4);
    // The erase is the first step that waits for the chip, so the deadline that expires is that of
    // the erase, and no page is programmed afterwards.
    Chip().SetBusyForever(true);
    const Outcome o = Program(Id(), 0x20000, Pattern(16, 1));
    EXPECT_EQ(o.code, -1);
    EXPECT_EQ(o.error, "Flash sector erase did not finish within 4000 ms");
    EXPECT_EQ(Chip().Programs(), 0);
}

TEST_P(SpiFlash, AnAbsentChipFailsEveryCallPromptly) {
    Open(GetParam().type,
         [&](vexo_emu::Device& d) { d.AttachSpi(static_cast<std::uint8_t>(GetParam().bus), 0, nullptr); });
    // Made before any other call, so the program itself is the first to need the configuration and
    // must fail there.
    EXPECT_EQ(Program(Id(), 0, Pattern(16, 1)).code, -1);
    const Outcome o = Read(Id(), 0, 16);
    EXPECT_EQ(o.code, -1);
    // With no chip to answer, the registers give no valid layout, and the read reports the same
    // error as for the refused layouts.
    EXPECT_EQ(o.error, "Unexpected flash memory configuration");
}

INSTANTIATE_TEST_SUITE_P(BothBuses, SpiFlash, ::testing::Values(Bus{5, 0}, Bus{7, 0}, Bus{7, 1}),
                         [](const auto& info) {
                             // Gives each run a distinct name from letters, digits and
                             // underscores: Bus{7, 1} becomes type7_bus1.
                             return "type" + std::to_string(info.param.type) + "_bus" +
                                    std::to_string(info.param.bus);
                         });

}  // namespace
}  // namespace memories_test

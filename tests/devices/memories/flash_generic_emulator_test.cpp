// The generic flash driver through vexo_flash_* against the generic-flash firmware of type 8:
// the layout from FLASH_INFO0 (once, after FLASH_INIT0), refused descriptions, reads in 512-byte
// blocks, an erase and writes confined to one sector, and refusals before any command.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "memory_fixture.hpp"

namespace memories_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Used for lengths that wrap when added to an address: 0x10 + (kHuge - 8) comes to 7 and would
// look like a range inside the flash.
constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();

// One command as the firmware saw it: its name and, for a block configuration, the block.
struct Call {
    std::string name;
    std::uint32_t address = 0;
    std::uint32_t length = 0;  // block length, or wLength of a data-in command
    bool operator==(const Call&) const = default;
};

// Builds a FLASH_INFO0 reply: the name, six fixed bytes, then six bytes per region. Region {4096,
// 2} becomes 00 10 00 00 02 00. The name gets no terminator of its own, since the first fixed byte
// is already 0.
std::vector<std::uint8_t> InfoReply(const std::string& name, std::vector<std::pair<std::uint64_t, std::uint64_t>> regions) {
    std::vector<std::uint8_t> out(name.begin(), name.end());
    // 32-bit 0x01000000 (its low byte ends the name), 16-bit 0x0100.
    for (std::uint8_t b : {0x00, 0x00, 0x00, 0x01, 0x00, 0x01}) out.push_back(b);
    for (auto [size, count] : regions) {
        // Least significant byte first, four bytes of size and then two of count. A count above
        // 0xFFFF would lose its upper bits.
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
        for (int i = 0; i < 2; ++i) out.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
    }
    return out;
}

class GenericFlash : public MemoryDevice {
protected:
    void SetUp() override { Open(8); }
    vexo_emu::GenericFlashFirmware& Firmware() { return device_->GenericFlash(); }

    // Turns the firmware's record of commands into Calls that can be compared, in the order in
    // which they arrived.
    std::vector<Call> Calls() const {
        std::vector<Call> out;
        for (const auto& c : device_->Items().Invocations()) {
            Call call{c.name};
            if (c.name == "FLASH_BLK_CFG0" && c.data.size() == 8) {
                // The block holds a 32-bit address and a 16-bit length, low byte first. The top
                // byte is widened to unsigned before the shift, because a shift by 24 could
                // otherwise reach the sign bit of an int.
                call.address = c.data[0] | (c.data[1] << 8) | (c.data[2] << 16) | (std::uint32_t{c.data[3]} << 24);
                call.length = c.data[4] | (c.data[5] << 8);
                // Checked here so that every block configuration seen by a test is covered: the
                // last two bytes must be zero.
                EXPECT_EQ(c.data[6] | c.data[7], 0);
            } else if (c.data_in) {
                // A data-in command sends nothing, so the length it asked for is recorded; for the
                // others below it is the number of bytes sent, which is 0 for a plain command.
                call.length = c.length;
            } else {
                call.length = static_cast<std::uint32_t>(c.data.size());
            }
            out.push_back(call);
        }
        return out;
    }
};

TEST_F(GenericFlash, TheLayoutComesFromFlashInfoOnce) {
    // This first question makes the driver initialise the flash and fetch its description. The
    // list below shows that order, and that 1024 bytes are asked for.
    EXPECT_EQ(RegionCount(kGenericId).value, 2);
    EXPECT_THAT(Calls(), ElementsAre(Call{"FLASH_INIT0"}, Call{"FLASH_INFO0", 0, 1024}));
    EXPECT_EQ(SectorCount(kGenericId, 0).value, 8);
    EXPECT_EQ(SectorSize(kGenericId, 0).value, 4096);
    EXPECT_EQ(SectorCount(kGenericId, 1).value, 255);
    EXPECT_EQ(SectorSize(kGenericId, 1).value, 65536);
    for (int region : {2, -1}) {
        EXPECT_EQ(SectorCount(kGenericId, region).code, -3);
        EXPECT_EQ(SectorSize(kGenericId, region).code, -3);
    }
    struct Case {
        int sector;
        std::uint32_t first;
        std::uint32_t last;
    };
    // Eight sectors of 4 KiB end at 0x8000, where sector 8 begins. Sector 262 is the last of the
    // 255 large ones: 0x8000 + 254 * 0x10000 = 0xFE8000, and it ends 0xFFFF later at 0xFF7FFF.
    for (const Case& c : {Case{0, 0, 0xFFF}, Case{7, 0x7000, 0x7FFF}, Case{8, 0x8000, 0x17FFF},
                          Case{262, 0xFE8000, 0xFF7FFF}}) {
        const RangeAnswer r = SectorRange(kGenericId, c.sector);
        EXPECT_EQ(r.code, 0) << c.sector;
        EXPECT_EQ(r.first, c.first) << c.sector;
        EXPECT_EQ(r.last, c.last) << c.sector;
    }
    for (int sector : {263, -1}) {
        // A bad sector gives -1 with this driver, whereas a bad region above gives -3.
        const RangeAnswer r = SectorRange(kGenericId, sector);
        EXPECT_EQ(r.code, -1);
        EXPECT_EQ(r.error, "sector number is invalid");
    }
    // One initialisation and one description served all the questions above, so the layout is kept
    // after the first.
    EXPECT_EQ(Firmware().Inits(), 1);
    EXPECT_EQ(device_->Items().InvocationCount("FLASH_INFO0"), 1u);
}

TEST_F(GenericFlash, DescriptionsBeyondTheAddressRangeAreRefused) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> reply;
        const char* error;  // "": accepted, with `regions` regions
        int regions;
        int last_sector;  // its range ends at `last`
        std::uint32_t last;
    };
    // A size of 2^31 is refused by itself although it would fit in 4 GiB. Three plus two regions
    // of 1 GiB make 5 GiB, and 17 times 256 MiB makes 4.25 GiB, both too much; 3 * 1 GiB + 2 * 512
    // MiB is exactly 4 GiB and ends at 0xFFFFFFFF. A name without an end leaves no room for
    // regions and counts as zero of them.
    const Case cases[] = {
        {"sector size of 2^31", InfoReply("BIG", {{0x80000000u, 1}}), "sector size", 0, 0, 0},
        {"sizes summing past 4 GiB", InfoReply("SUM", {{0x40000000u, 3}, {0x40000000u, 2}}), "32-bit address range",
         0, 0, 0},
        {"count times size past 4 GiB", InfoReply("MANY", {{0x10000000u, 17}}), "32-bit address range", 0, 0, 0},
        {"exactly 4 GiB", InfoReply("FULL", {{0x40000000u, 3}, {0x20000000u, 2}}), "", 2, 4, 0xFFFFFFFF},
        {"name filling the reply", std::vector<std::uint8_t>(1024, 'N'), "", 0, -1, 0},
        {"a short reply", InfoReply("SHORT", {{4096, 2}}), "", 1, 1, 0x1FFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Close();
        // The layout is read once per opening, so each description needs a newly opened device,
        // with the reply set before the first question.
        Open(8, [&](vexo_emu::Device& d) { d.GenericFlash().SetInfoReply(c.reply); });
        const Answer a = RegionCount(kGenericId);
        if (*c.error) {
            EXPECT_EQ(a.code, -1);
            EXPECT_THAT(a.error, HasSubstr(c.error));
            continue;
        }
        EXPECT_EQ(a.code, 0) << a.error;
        EXPECT_EQ(a.value, c.regions);
        // With no regions last_sector is -1: there is no range to check, and the line below then
        // asks for sector 0, which must already be invalid.
        if (c.last_sector >= 0) {
            EXPECT_EQ(SectorRange(kGenericId, c.last_sector).last, c.last);
        }
        EXPECT_EQ(SectorRange(kGenericId, c.last_sector + 1).error, "sector number is invalid");
    }
}

TEST_F(GenericFlash, ReadsGoInBlocksOf512WithinTheLayout) {
    const auto content = Pattern(4096, 5);
    Firmware().Write(0x100, content);
    // Loads the layout in advance, so that after the clearing below the list holds only the
    // commands of the read.
    ASSERT_EQ(RegionCount(kGenericId).code, 0);
    device_->Items().ClearInvocations();
    const Outcome o = Read(kGenericId, 0x100, 1000);
    ASSERT_EQ(o.code, 0) << o.error;
    EXPECT_EQ(o.length, 1000u);
    EXPECT_TRUE(std::equal(o.data.begin(), o.data.end(), content.begin()));
    // 1000 bytes are split into 512 at 0x100 and 488 at 0x300. Each block is configured before it
    // is read.
    EXPECT_THAT(Calls(), ElementsAre(Call{"FLASH_BLK_CFG0", 0x100, 512}, Call{"FLASH_READ0", 0, 512},
                                     Call{"FLASH_BLK_CFG0", 0x300, 488}, Call{"FLASH_READ0", 0, 488}));

    struct Case {
        std::uint32_t address;
        std::size_t length;
    };
    // The layout ends at 0xFF8000: two bytes from 0xFF7FFF go one too far, and a single byte at
    // 0xFF8000 is already outside.
    for (const Case& c : {Case{0xFF7FFF, 2}, Case{0xFF8000, 1}, Case{0, kHuge}, Case{0x10, kHuge - 8},
                          Case{0xFFFFFFFF, 1}}) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.address << " + " << std::dec << c.length);
        device_->ClearControlLog();
        ExpectRefusedUnsent(Read(kGenericId, c.address, c.length), c.length, "Read exceeds flash address range");
    }
    // The last byte of the layout is still readable, so the limit is exact.
    EXPECT_EQ(Read(kGenericId, 0xFF7FFF, 1).code, 0);
}

TEST_F(GenericFlash, AShortReadReplyFails) {
    // A good read first, so that the record holds a FLASH_READ0 from which the command's index can
    // be taken.
    ASSERT_EQ(Read(kGenericId, 0, 16).code, 0);
    std::uint16_t read_index = 0;
    for (const auto& c : device_->Items().Invocations())
        if (c.name == "FLASH_READ0") read_index = c.index;
    // Cuts the reply of requests with this type, code and index to 100 bytes, so the driver
    // receives fewer than the 512 it asked for.
    device_->ShortReply({.request_type = 0xC0, .request = 0x01, .index = read_index}, 100);
    Firmware().Write(0, std::vector<std::uint8_t>(512, 0x11));
    const Outcome o = Read(kGenericId, 0, 512);
    EXPECT_EQ(o.code, -1);
    EXPECT_THAT(o.error, HasSubstr("Short reply to FLASH_READ0: 100 of 512 bytes"));
    EXPECT_EQ(o.length, 512u);
}

TEST_F(GenericFlash, ProgramsEraseOneSectorAndWriteIt) {
    struct Case {
        std::uint32_t address;
        std::size_t length;
        bool valid;
    };
    // A program must start at a sector's first address and fit in that sector. 4097 bytes at 0 are
    // refused although the next sector is there, as is 0x100 inside sector 0. A length of 0 is
    // valid and still erases.
    const Case cases[] = {
        {0x18000, 1300, true}, {0x1000, 4096, true}, {0xFE8000, 65536, true}, {0x28000, 0, true},
        {0x0000, 4097, false}, {0x0100, 16, false},  {0x18000, 65537, false}, {0xFF8000, 1, false},
        {0x18000, kHuge, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.address << " + " << std::dec << c.length);
        ASSERT_EQ(RegionCount(kGenericId).code, 0);
        device_->Items().ClearInvocations();
        device_->ClearControlLog();
        // Zeros lie where the data goes, so what is compared later must come from this program.
        if (c.valid && c.length > 0) Firmware().Write(c.address, std::vector<std::uint8_t>(c.length, 0x00));
        const auto data = Pattern(c.valid ? c.length : 16, c.address);
        const Outcome o = Program(kGenericId, c.address, data, c.length);
        if (!c.valid) {
            ExpectRefusedUnsent(o, c.length, "Write address range is invalid");
            continue;
        }
        ASSERT_EQ(o.code, 0) << o.error;
        EXPECT_EQ(o.length, c.length);
        // The erase is preceded by a block of length 0 that names the sector. Then come pairs of
        // configuration and write: 1300 bytes give 512, 512 and 276, and a length of 0 leaves just
        // the erase.
        std::vector<Call> expected{{"FLASH_BLK_CFG0", c.address, 0}, {"FLASH_ERASE0"}};
        for (std::size_t done = 0; done < c.length; done += 512) {
            const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(512, c.length - done));
            expected.push_back({"FLASH_BLK_CFG0", c.address + static_cast<std::uint32_t>(done), piece});
            expected.push_back({"FLASH_WRITE0", 0, piece});
        }
        EXPECT_EQ(Calls(), expected);
        EXPECT_EQ(Firmware().Read(c.address, c.length), data);
        const Outcome back = Read(kGenericId, c.address, c.length);
        ASSERT_EQ(back.code, 0) << back.error;
        EXPECT_EQ(back.data, data);
    }
}

}  // namespace
}  // namespace memories_test

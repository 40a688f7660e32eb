// The memories of every first-family type through vexo_flash_*: the ids and part numbers, and
// reads and programs reaching the emulator's EEPROMs (select 0, and 3 on types 5 and 6) and the
// S25FS128S (slave select 3 on type 1, 0 on the others).
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brindak_fixture.hpp"
#include "vexo/flash.h"

namespace brindak_test {
namespace {

// Each transfer is checked from both ends: the C call acts on the library side through ctx_, and
// the emulated chip is filled or inspected directly. A mistake that programming and reading shared
// inside the library would still show, because the library's own read-back is not the reference.
class Memories : public BrindakDevice {
protected:
    // The buffer starts as 0xEE, so bytes the library leaves untouched show up in the caller's
    // comparison. The size goes in through n and comes back through it; a short read is reported
    // here, yet the full-length buffer is still returned.
    std::vector<std::uint8_t> Read(const char* id, std::uint32_t address, std::size_t length) {
        std::vector<std::uint8_t> data(length, 0xEE);
        std::size_t n = length;
        EXPECT_EQ(vexo_flash_read(ctx_, id, address, data.data(), &n), 0) << id << ": " << LastError();
        EXPECT_EQ(n, length);
        return data;
    }
    void Program(const char* id, std::uint32_t address, const std::vector<std::uint8_t>& data) {
        std::size_t n = data.size();
        EXPECT_EQ(vexo_flash_program(ctx_, id, address, data.data(), &n), 0) << id << ": " << LastError();
    }
    // On failure the error text comes back in angle brackets, so a failed comparison prints the
    // reason in place of a part number.
    std::string Part(const char* id) {
        const char* part = nullptr;
        return vexo_flash_part_nr(ctx_, id, &part) == 0 && part ? part : "<" + LastError() + ">";
    }
};

// Byte i is (i * 7 + seed) mod 256, so seed 1 gives 1, 8, 15. As 7 is odd, 256 bytes in a row all
// differ, and a shifted or swapped transfer cannot match. Each use takes its own seed, which keeps
// data from an earlier step from passing for a later one.
std::vector<std::uint8_t> Pattern(std::size_t length, unsigned seed) {
    std::vector<std::uint8_t> out(length);
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return out;
}

TEST_F(Memories, ReadsAndProgramsReachTheBoardsChips) {
    for (int type : kFirstFamily) {
        SCOPED_TRACE(type);
        vexo_emu::Device& device = Open(type);
        const bool second = type == 5 || type == 6;
        // Only the emulator side needs the slave select; the library is given the id "spi0-flash"
        // on each type.
        const std::uint8_t flash_select = type == 1 ? 3 : 0;

        EXPECT_EQ(Part("i2c0-eeprom"), "24CS512");
        EXPECT_EQ(Part("i2c0-eeprom-security"), "24CS512");
        EXPECT_EQ(Part("spi0-flash"), "S25FS128S");

        const auto page = Pattern(128, 1);
        Program("i2c0-eeprom", 0x200, page);
        EXPECT_EQ(device.Eeprom(0).Read(0x200, 128), page);
        // The security register has its own address window in the library: register offset 0 is
        // read at 0x800, and offset 0x80 further down at 0x880.
        device.Eeprom(0).SetSecurityRegister(0, Pattern(16, 2));
        EXPECT_EQ(Read("i2c0-eeprom-security", 0x800, 16), Pattern(16, 2));

        device.Flash(0, flash_select).Write(0x10000, Pattern(300, 3));
        EXPECT_EQ(Read("spi0-flash", 0x10000, 300), Pattern(300, 3));
        Program("spi0-flash", 0x20000, Pattern(256, 4));
        EXPECT_EQ(device.Flash(0, flash_select).Read(0x20000, 256), Pattern(256, 4));

        int regions = -1;
        if (second) {
            EXPECT_EQ(Part("i2c0-eeprom-if"), "24CS512");
            Program("i2c0-eeprom-if", 0x80, Pattern(128, 5));
            EXPECT_EQ(device.Eeprom(3).Read(0x80, 128), Pattern(128, 5));
            // The two EEPROMs differ only in their select, so the same address of chip 0 is
            // checked too: a program that ignored the select would land there.
            EXPECT_NE(device.Eeprom(0).Read(0x80, 128), Pattern(128, 5));
            device.Eeprom(3).SetSecurityRegister(0x80, Pattern(8, 6));
            EXPECT_EQ(Read("i2c0-eeprom-if-security", 0x880, 8), Pattern(8, 6));
            EXPECT_EQ(vexo_flash_regions(ctx_, "i2c0-eeprom-if", &regions), 0) << LastError();
        } else {
            // On types without the second EEPROM the id itself must be refused, with both the code
            // and the text.
            EXPECT_EQ(OutcomeOf(ctx_, vexo_flash_regions(ctx_, "i2c0-eeprom-if", &regions)),
                      (Outcome{-3, "Unexpected flash id"}));
        }
        const char* part = nullptr;
        EXPECT_EQ(OutcomeOf(ctx_, vexo_flash_part_nr(ctx_, "spi1-flash", &part)), (Outcome{-3, "Unexpected flash id"}));
    }
}

}  // namespace
}  // namespace brindak_test

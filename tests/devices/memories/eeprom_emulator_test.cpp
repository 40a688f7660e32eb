// The 24CS512 driver through vexo_flash_* against the emulated EEPROMs of types 5 and 6 (selects
// 0 and 3): layouts, the I2C transfers of reads and programs, the range checks (before anything
// is sent) and acknowledge polling, also after the security register's write.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "memory_fixture.hpp"

namespace memories_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Handed to Requests() wherever a test looks at I2C traffic, so data transfers and acknowledge
// polls are picked from the same set of control requests.
constexpr std::uint8_t kI2c = 0x92;
// The largest size_t makes address plus length wrap around: 0x10 + (kHuge - 8) comes to 7. A check
// that added the two before comparing would accept such a read, so these cases show that the
// length is compared without overflow.
constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();

// Test parameter: the type goes to Open(), the select picks both the emulated chip and the two
// memory ids that are tested.
struct Chip {
    int type;
    int select;
};

// One I2C transfer as the device saw it.
struct Transfer {
    // Filled from the value and length of the control request's setup, hence 16 bits each; that is
    // enough for the highest EEPROM address, 0xFFFF.
    std::uint16_t sub_address;
    std::uint16_t length;
    // Lets whole vectors of transfers be compared at once, by EXPECT_EQ as well as by ElementsAre.
    bool operator==(const Transfer&) const = default;
};

class Eeprom : public MemoryDevice, public ::testing::WithParamInterface<Chip> {
protected:
    // Also called by hand in a test that needs a fresh chip after Close(). chip_ is taken from the
    // device just opened, so it must be fetched again after each Open().
    void SetUp() override {
        Open(GetParam().type);
        chip_ = &device_->Eeprom(static_cast<std::uint8_t>(GetParam().select));
    }
    // This is the write form of the address byte. Reads use the same byte with bit 0 set, which
    // the tests add themselves.
    std::uint8_t MemoryByte() const { return chip_->MemoryAddress(); }
    std::uint8_t SecurityByte() const { return chip_->SecurityAddress(); }
    std::string Id() const { return EepromId(GetParam().select); }
    std::string SrId() const { return SecurityId(GetParam().select); }

    // Data transfers (with a two-byte sub-address) to `address_byte`, and the polls after writes.
    std::vector<Transfer> DataTransfers(std::uint8_t address_byte) const {
        std::vector<Transfer> out;
        // A request with a sub-address carries 0x300 plus the address byte in its index, while a
        // poll carries the bare byte. For a chip at 0xA0, programs are therefore found at 0x3A0
        // and reads at 0x3A1, and polls never mix with them.
        for (const auto& r : Requests(kI2c))
            if (r.setup.index == 0x300 + address_byte) out.push_back({r.setup.value, r.setup.length});
        return out;
    }
    int Polls(std::uint8_t write_byte) const {
        int n = 0;
        // Adds 1 for each zero-length request whose index is the bare address byte. Refused and
        // acknowledged polls count alike.
        for (const auto& r : Requests(kI2c, false)) n += r.setup.index == write_byte && r.setup.length == 0;
        return n;
    }

    // Not owned: it points to an object of device_ and is null until SetUp() has run.
    vexo_emu::Eeprom24cs512* chip_ = nullptr;
};

TEST_P(Eeprom, LayoutsOfBothAreas) {
    struct Case {
        std::string id;
        int sectors;
        std::uint32_t first;
    };
    // Both areas are one region of 128-byte sectors. The main array has 512 of them from address 0
    // (64 KiB); the security register has 2 from 0x800, so its last address is 0x8FF.
    for (const Case& c : {Case{Id(), 512, 0}, Case{SrId(), 2, 0x800}}) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(RegionCount(c.id).value, 1);
        EXPECT_EQ(SectorCount(c.id, 0).value, c.sectors);
        EXPECT_EQ(SectorSize(c.id, 0).value, 128);
        for (int region : {1, -1}) {
            EXPECT_EQ(SectorCount(c.id, region).code, -3);
            EXPECT_EQ(SectorSize(c.id, region).error, "Unexpected region");
        }
        const RangeAnswer last = SectorRange(c.id, c.sectors - 1);
        EXPECT_EQ(last.first, c.first + 128u * (c.sectors - 1));
        EXPECT_EQ(last.last, c.first + 128u * c.sectors - 1);
        EXPECT_EQ(SectorRange(c.id, 0).first, c.first);
        // The first number past the end and two negative ones. The smallest int times 128 wraps to
        // 0 in 32 bits, so the sector has to be refused before an offset is computed from it.
        for (int sector : {c.sectors, -1, std::numeric_limits<int>::min()}) {
            const RangeAnswer bad = SectorRange(c.id, sector);
            EXPECT_EQ(bad.code, -3);
            EXPECT_EQ(bad.error, "Unexpected sector");
        }
    }
    EXPECT_EQ(SectorRange(Id(), 511).first, 0xFF80u);
    EXPECT_EQ(SectorRange(Id(), 511).last, 0xFFFFu);
    // The log is not cleared in this test, so this covers all the questions above: the layout is
    // answered without any I2C traffic.
    EXPECT_TRUE(Requests(kI2c).empty());
}

TEST_P(Eeprom, ReadsGoInPiecesOf128AndRangesAreCheckedFirst) {
    const auto content = Pattern(0x10000, GetParam().select);
    // Fills the full 64 KiB, so that each accepted read can be compared at its own address.
    chip_->Write(0, content);
    struct Case {
        std::uint32_t address;
        std::size_t length;
        std::vector<Transfer> transfers;  // empty with a message: refused
        const char* error;
    };
    // Pieces start at the requested address and are not aligned to 128: 300 bytes from 0x10 give
    // 128 at 0x10, 128 at 0x90 and 44 at 0x110. 0xFFF0 + 16 ends exactly at 0x10000 and passes, 17
    // does not. A zero length is accepted even at 0x10000 and sends nothing.
    const Case cases[] = {
        {0x0010, 300, {{0x0010, 128}, {0x0090, 128}, {0x0110, 44}}, ""},
        {0xFFF0, 16, {{0xFFF0, 16}}, ""},
        {0x0000, 0, {}, ""},
        {0xFFF0, 17, {}, "Read exceeds 512 Kbit EEPROM address range"},
        {0x10000, 0, {}, ""},
        {0x10000, 1, {}, "Read exceeds 512 Kbit EEPROM address range"},
        {0x0000, kHuge, {}, "Read exceeds 512 Kbit EEPROM address range"},
        {0x0010, kHuge - 8, {}, "Read exceeds 512 Kbit EEPROM address range"},
        {0xFFFFFFFF, 1, {}, "Read exceeds 512 Kbit EEPROM address range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.address << " + " << std::dec << c.length);
        // Without this, the transfers of the previous case would be counted again.
        device_->ClearControlLog();
        const Outcome o = Read(Id(), c.address, c.length);
        // Compared before the branch on the error, so refused cases are also shown to have made no
        // transfer.
        EXPECT_EQ(DataTransfers(static_cast<std::uint8_t>(MemoryByte() | 1)), c.transfers);
        if (*c.error) {
            ExpectRefusedUnsent(o, c.length, c.error);
            continue;
        }
        ASSERT_EQ(o.code, 0) << o.error;
        EXPECT_EQ(o.length, c.length);
        EXPECT_TRUE(std::equal(o.data.begin(), o.data.end(), content.begin() + c.address));
    }
}

TEST_P(Eeprom, ProgramsPageByPageWithPollingAndReadsBackEqual) {
    // Two refusals after each page make the retries countable: 200 bytes at 0x80 are two pages and
    // so six polls.
    chip_->SetBusyPolls(2);
    struct Case {
        std::uint32_t address;
        std::size_t length;
        std::vector<Transfer> pages;
        const char* error;
    };
    // The start must be a multiple of 128, which 0x81 is not, while the end is free: 200 bytes
    // give a full page and one of 72. The huge lengths start on a page, so only the range check
    // can refuse them; 0x80 + (kHuge - 0x7F) wraps to exactly 0.
    const Case cases[] = {
        {0x0080, 200, {{0x0080, 128}, {0x0100, 72}}, ""},
        {0xFF80, 128, {{0xFF80, 128}}, ""},
        {0x0200, 0, {}, ""},
        {0x0081, 10, {}, "Write starting address must be page aligned"},
        {0xFF80, 129, {}, "Write exceeds 512 Kbit EEPROM address range"},
        {0x0000, kHuge, {}, "Write exceeds 512 Kbit EEPROM address range"},
        {0x0080, kHuge - 0x7F, {}, "Write exceeds 512 Kbit EEPROM address range"},
    };
    unsigned seed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.address << " + " << std::dec << c.length);
        device_->ClearControlLog();
        // A buffer of kHuge bytes cannot exist, so refused cases pass 16 bytes and claim the
        // length separately. The driver must refuse before it looks at the data.
        const auto data = Pattern(*c.error ? 16 : c.length, ++seed);
        const Outcome o = Program(Id(), c.address, data, c.length);
        EXPECT_EQ(DataTransfers(MemoryByte()), c.pages);
        if (*c.error) {
            ExpectRefusedUnsent(o, c.length, c.error);
            continue;
        }
        ASSERT_EQ(o.code, 0) << o.error;
        EXPECT_EQ(o.length, c.length);
        // Each page waits for its write cycle: two refused polls, then the acknowledged one.
        EXPECT_EQ(Polls(MemoryByte()), 3 * static_cast<int>(c.pages.size()));
        // The chip's content is checked directly before the driver reads it back. A program and a
        // read that shared the same addressing mistake would otherwise agree with each other.
        EXPECT_EQ(chip_->Read(c.address, c.length), data);
        const Outcome back = Read(Id(), c.address, c.length);
        ASSERT_EQ(back.code, 0) << back.error;
        EXPECT_EQ(back.data, data);
    }
}

TEST_P(Eeprom, SecurityRegisterHalvesAndProgramThenReadBack) {
    // Taken before any write, as the reference for the reads and for the last check. Index 0
    // corresponds to address 0x800.
    const auto factory = chip_->SecurityRegister();
    struct ReadCase {
        std::uint32_t address;
        std::size_t length;
        std::uint16_t sub_address;
        const char* error;
    };
    // A read must stay within one 128-byte half. 0x870 + 32 reaches 0x890 and is refused although
    // the register holds those bytes; 0x7FF starts below the register and 0x8F0 + 17 ends at
    // 0x901, past its end.
    const ReadCase reads[] = {
        {0x800, 16, 0x0800, ""},
        {0x87F, 1, 0x087F, ""},
        {0x880, 128, 0x0880, ""},
        {0x870, 32, 0, "Read exceeds page boundary of 2 Kbit security register"},
        {0x7FF, 2, 0, "Read exceeds page boundary of 2 Kbit security register"},
        {0x8F0, 17, 0, "Read exceeds page boundary of 2 Kbit security register"},
        {0x800, kHuge, 0, "Read exceeds page boundary of 2 Kbit security register"},
    };
    for (const ReadCase& c : reads) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.address << " + " << std::dec << c.length);
        device_->ClearControlLog();
        const Outcome o = Read(SrId(), c.address, c.length);
        if (*c.error) {
            ExpectRefusedUnsent(o, c.length, c.error);
            continue;
        }
        ASSERT_EQ(o.code, 0) << o.error;
        // One transfer per read, with the full address as sub-address: a read of 0x87F sends
        // 0x087F and not an offset into the register.
        EXPECT_THAT(DataTransfers(static_cast<std::uint8_t>(SecurityByte() | 1)),
                    ::testing::ElementsAre(Transfer{c.sub_address, static_cast<std::uint16_t>(c.length)}));
        EXPECT_TRUE(std::equal(o.data.begin(), o.data.end(), factory.begin() + (c.address - 0x800)));
    }

    struct WriteCase {
        std::uint32_t address;
        std::size_t length;
        const char* error;
    };
    // The boundary check comes before the read-only check: 0x870 + 32 touches the read-only half
    // but reports the boundary, while 0x870 + 16 ends exactly at 0x880 and reports the read-only
    // address. In the writable half a start such as 0x8C0 need not be page aligned.
    const WriteCase writes[] = {
        {0x800, 16, "Write forbidden to read-only address"},
        {0x870, 16, "Write forbidden to read-only address"},
        {0x870, 32, "Write exceeds page boundary of 2 Kbit security register"},
        {0x8F0, 17, "Write exceeds page boundary of 2 Kbit security register"},
        {0x880, kHuge, "Write exceeds page boundary of 2 Kbit security register"},
        {0x880, 128, ""},
        {0x8C0, 16, ""},
    };
    for (const WriteCase& c : writes) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.address << " + " << std::dec << c.length);
        device_->ClearControlLog();
        // The address is the seed, so the write to 0x8C0, inside the range written just before it,
        // brings data of its own.
        const auto data = Pattern(*c.error ? 16 : c.length, c.address);
        const Outcome o = Program(SrId(), c.address, data, c.length);
        if (*c.error) {
            ExpectRefusedUnsent(o, c.length, c.error);
            continue;
        }
        ASSERT_EQ(o.code, 0) << o.error;
        EXPECT_THAT(DataTransfers(SecurityByte()),
                    ::testing::ElementsAre(Transfer{static_cast<std::uint16_t>(c.address),
                                                    static_cast<std::uint16_t>(c.length)}));
        // Read back at once: the write's cycle has ended before the program returned.
        const Outcome back = Read(SrId(), c.address, c.length);
        ASSERT_EQ(back.code, 0) << back.error;
        EXPECT_EQ(back.data, data);
    }
    const auto after = chip_->SecurityRegister();
    // The lower half must be unchanged after the refused writes to it and the accepted ones above
    // it.
    EXPECT_TRUE(std::equal(factory.begin(), factory.begin() + 128, after.begin()));
}

TEST_P(Eeprom, AWriteCycleLongerThanSixteenPollsStillSucceeds) {
    // Within the data sheet's 5 ms, however many polls a fast link fits in; the first poll
    // after each page is refused however slow the link is.
    chip_->SetBusyPolls(1);
    // Time decides here instead of a fixed number of polls, so a driver that gave up after a set
    // count could fail although the chip is within its limit.
    chip_->SetWriteCycle(4ms);
    const auto data = Pattern(300, 9);
    const Outcome o = Program(Id(), 0x400, data);
    ASSERT_EQ(o.code, 0) << o.error;
    // 300 bytes from 0x400 are three pages with at least one refusal each. How many more there are
    // depends on the speed of the link, so only the lower bound is fixed.
    EXPECT_GE(chip_->BusyNaks(), 3);
    EXPECT_EQ(chip_->Read(0x400, 300), data);
}

TEST_P(Eeprom, AChipThatStaysBusyFailsTheProgram) {
    for (const std::string& id : {Id(), SrId()}) {
        SCOPED_TRACE(id);
        // A fresh chip each time: the first one stays busy.
        Close();
        SetUp();
        // Far longer than the driver waits, so the polls are still being refused when it gives up.
        chip_->SetWriteCycle(std::chrono::hours(1));
        // The security register is written from 0x880, since its lower half would be refused as
        // read-only before any polling.
        const Outcome o = Program(id, id == Id() ? 0 : 0x880, Pattern(16, 1));
        EXPECT_EQ(o.code, -1);
        EXPECT_EQ(o.error, "Failed to program EEPROM");
        EXPECT_EQ(o.length, 16u);
    }
}

INSTANTIATE_TEST_SUITE_P(BothChipsOfTypes5And6, Eeprom,
                         ::testing::Values(Chip{5, 0}, Chip{5, 3}, Chip{6, 0}, Chip{6, 3}),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores and must
                             // differ from each other: Chip{5, 3} becomes type5_select3.
                             return "type" + std::to_string(info.param.type) + "_select" +
                                    std::to_string(info.param.select);
                         });

// A chip in front of the EEPROM at select 0 that takes writes and refuses every poll with an
// I2C error code; the first refusal comes late, so that the test can unplug the device meanwhile.
class RefusingChip : public vexo_emu::I2cChip {
public:
    RefusingChip(std::uint32_t code, std::chrono::milliseconds first_delay) : code_(code), first_delay_(first_delay) {}
    // Bit 0 is masked out, so the chip answers to both the write and the read byte of select 0,
    // 0xA0 and 0xA1.
    bool Answers(std::uint8_t address_byte) const override { return (address_byte & 0xFE) == 0xA0; }
    vexo_emu::I2cResult Transfer(std::uint8_t, std::uint16_t, unsigned sub_length, std::span<const std::uint8_t>,
                                 std::size_t) override {
        // A transfer with a sub-address is the page write; one without is a poll and goes on to be
        // counted and refused.
        if (sub_length != 0) return {};  // the page write itself is taken
        bool first = false;
        {
            // The lock covers the count only. If it were held during the sleep below, Polls() in
            // the test's thread would block for the full delay.
            std::lock_guard lock(mutex_);
            first = ++polls_ == 1;
        }
        if (first) {
            // A promise can be set only once, hence the guard by `first`. It is set before the
            // sleep, so the waiting test has the delay to act while this poll is still in
            // progress.
            first_poll_.set_value();
            std::this_thread::sleep_for(first_delay_);
        }
        return {false, code_, {}};
    }
    // May be called once per chip, because get_future() throws on a second call.
    std::future<void> FirstPoll() { return first_poll_.get_future(); }
    int Polls() const {
        std::lock_guard lock(mutex_);
        return polls_;
    }

private:
    const std::uint32_t code_;
    const std::chrono::milliseconds first_delay_;
    // Mutable so that the const Polls() can lock it. It guards polls_, which is written while the
    // device serves a transfer and read by the test.
    mutable std::mutex mutex_;
    int polls_ = 0;
    std::promise<void> first_poll_;
};

using EepromPolling = MemoryDevice;

TEST_F(EepromPolling, OnlyANotAcknowledgedPollIsRetried) {
    Open(5);
    // Code 10: the controller's own poll timed out, which says nothing about the chip.
    auto chip = std::make_shared<RefusingChip>(10, 0ms);
    // The test keeps its own shared pointer, so it can still ask the chip for its poll count after
    // the program has ended.
    device_->AttachI2c(chip);
    const Outcome o = Program(EepromId(0), 0, Pattern(16, 1));
    EXPECT_EQ(o.code, -1);
    EXPECT_THAT(o.error, HasSubstr("I2c error 10"));
    // Exactly one poll: the driver gave up on the first error that was not a missing acknowledge.
    EXPECT_EQ(chip->Polls(), 1);
}

TEST_F(EepromPolling, AnUnplugDuringPollingEndsTheProgramWithTheTransportError) {
    Open(5);
    // Code 0 is the refusal that the driver retries, so without the unplug it would go on polling.
    // The 300 ms hold the first poll open.
    auto chip = std::make_shared<RefusingChip>(0, 300ms);
    device_->AttachI2c(chip);
    auto polled = chip->FirstPoll();
    // Program() blocks, so it needs its own thread. The future from std::async waits in its
    // destructor, so even if an ASSERT leaves the test early, the thread ends before the chip and
    // the fixture go away.
    auto program = std::async(std::launch::async, [&] { return Program(EepromId(0), 0, Pattern(16, 1)); });
    ASSERT_EQ(polled.wait_for(30s), std::future_status::ready);
    // Happens while the first poll is still sleeping, as its future became ready before the delay
    // began.
    device_->Unplug();
    ASSERT_EQ(program.wait_for(30s), std::future_status::ready);
    const Outcome o = program.get();
    EXPECT_EQ(o.code, -1);
    EXPECT_THAT(o.error, HasSubstr("No such device"));
    // The first poll was already under way and one more may slip in before the unplug takes
    // effect; a longer series would mean that the transport error was retried.
    EXPECT_LE(chip->Polls(), 2);
}

}  // namespace
}  // namespace memories_test

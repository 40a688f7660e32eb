// The second family's Timepix DACs through the C interface against emulated one- and four-chip
// boards: the per-chip lists, DAC values encoded into the chips' fast shift registers, sense
// selection, chip identifiers from the register's fuses, a refresh that fails on one chip, and
// two callers setting and reading DACs of one chip at once.
#include <algorithm>
#include <array>
#include <mutex>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kit/service_model.hpp"
#include "test_kit/log_capture.hpp"
#include "vexo/chip.h"
#include "vexo/chip_dac.h"
#include "vexo/chip_sensedac.h"
#include "vexo_log/log.hpp"
#include "vexo_timepix/timepix.hpp"
#include "vexo_usbdev/tpx_dacs.hpp"

namespace devices_test {
namespace {

namespace fsr = vexo_timepix::fast_shift_register;
using Image = std::array<std::uint8_t, 32>;

// A second-family model cut down to its chips: the DACs over the family's own requests.
class TpxServices final : public Services {
public:
    explicit TpxServices(LibraryGetters getters) : getters_(std::move(getters)), dacs_(getters_.GetKolpItems()) {}

    vexo_sdkcpp::IServiceBase* Answer(const std::type_info& type) override {
        if (type == typeid(vexo_sdkcpp::IChipDacs)) return static_cast<vexo_sdkcpp::IChipDacs*>(&dacs_);
        if (type == typeid(vexo_sdkcpp::IChipSenseDacs)) return static_cast<vexo_sdkcpp::IChipSenseDacs*>(&dacs_);
        if (type == typeid(vexo_sdkcpp::IChipIdentifiable)) return static_cast<vexo_sdkcpp::IChipIdentifiable*>(&dacs_);
        return nullptr;
    }
    vexo_usbdev::TpxDacs& Dacs() { return dacs_; }

private:
    LibraryGetters getters_;
    vexo_usbdev::TpxDacs dacs_;
};

// The info lines written while it lives.
class InfoLines {
public:
    std::vector<std::string> Take() {
        std::vector<std::string> lines = capture_.Messages(vexo::log::kVerbosityInfo);
        capture_.Clear();
        return lines;
    }

private:
    vexo_test::LogCapture capture_{vexo::log::kVerbosityInfo};
};

// A register image with every field set, so that a stray write shows.
Image Pattern(std::uint8_t seed) {
    Image image;
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(0x5A ^ (i * 37) ^ seed);
    return image;
}

class TimepixServices : public ServiceModelTest {
protected:
    void SetUp() override {
        Start([](DeviceType, LibraryGetters getters) { return std::make_unique<TpxServices>(std::move(getters)); });
    }
    vexo_emu::Device& OpenBoard(unsigned chips, int type = 8) {
        const std::string serial = "TPX" + std::to_string(chips) + "_" + std::to_string(type);
        vexo_emu::Device& device = Attach(type, serial, chips);
        for (unsigned c = 0; c < chips; ++c) device.Kolp().SetFsr(c, Pattern(static_cast<std::uint8_t>(c)));
        EXPECT_TRUE(Open(serial));
        EXPECT_EQ(vexo_chip_refresh(ctx_), 0) << LastError();
        return device;
    }
    std::array<int, 3> Counts() {
        std::array<int, 3> counts{-1, -1, -1};
        EXPECT_EQ(vexo_chip_count(ctx_, &counts[0]), 0);
        EXPECT_EQ(vexo_chip_dac_count(ctx_, &counts[1]), 0);
        EXPECT_EQ(vexo_chip_sense_dac_count(ctx_, &counts[2]), 0);
        return counts;
    }
    int Get(const char* dac) {
        int value = -100;
        EXPECT_EQ(vexo_chip_dac_value_get(ctx_, dac, &value), 0) << dac << ": " << LastError();
        return value;
    }
};

TEST_F(TimepixServices, ListsPerChipOnOneAndFourChipBoards) {
    struct Case {
        unsigned chips;
        int type;
        std::vector<std::pair<int, std::string>> dacs, senses;
    };
    const std::string kIndex = "<DAC index is out of range>";
    const Case cases[] = {
        {1, 3,
         {{0, "0:IKrum"}, {6, "0:THL"}, {12, "0:RefLVDS"}, {13, kIndex}, {-1, kIndex}},
         {{0, "0:SenseOff"}, {1, "0:IKrum"}, {14, "0:BiasDAC"}, {16, "0:vbgOnChip"}, {17, kIndex}, {-1, kIndex}}},
        {4, 8,
         {{0, "0:IKrum"}, {13, "1:IKrum"}, {19, "1:THL"}, {51, "3:RefLVDS"}, {52, kIndex}},
         {{17, "1:SenseOff"}, {50, "2:vbgOnChip"}, {67, "3:vbgOnChip"}, {68, kIndex}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chips);
        OpenBoard(c.chips, c.type);
        const int chips = static_cast<int>(c.chips);
        EXPECT_EQ(Counts(), (std::array<int, 3>{chips, 13 * chips, 17 * chips}));
        // Again: rebuilt, not appended to.
        ASSERT_EQ(vexo_chip_refresh(ctx_), 0) << LastError();
        EXPECT_EQ(Counts(), (std::array<int, 3>{chips, 13 * chips, 17 * chips}));
        for (const auto& [index, name] : c.dacs) EXPECT_EQ(DacName(index), name) << index;
        for (const auto& [index, name] : c.senses) EXPECT_EQ(SenseName(index), name) << index;
        const char* id = nullptr;
        EXPECT_EQ(vexo_chip_id(ctx_, chips, &id), -3);
        EXPECT_EQ(vexo_chip_id(ctx_, -1, &id), -3);
        Close();
    }
}

TEST_F(TimepixServices, DacValuesAreEncodedIntoTheChipsRegister) {
    vexo_emu::Device& device = OpenBoard(4);
    int min = -9, max = -9;
    ASSERT_EQ(vexo_chip_dac_limits(ctx_, "2:THL", &min, &max), 0);
    EXPECT_EQ(std::make_pair(min, max), std::make_pair(0, 16383));
    ASSERT_EQ(vexo_chip_dac_limits(ctx_, "2:IKrum", &min, &max), 0);
    EXPECT_EQ(std::make_pair(min, max), std::make_pair(0, 255));

    InfoLines log;
    ASSERT_EQ(vexo_chip_dac_value_set(ctx_, "2:THL", 16383), 0) << LastError();
    Image reg = device.Kolp().Fsr(2);
    EXPECT_EQ(fsr::get_THLCoarse(reg.data()), 15u);
    EXPECT_EQ(fsr::get_THLFine(reg.data()), 1023u);
    EXPECT_EQ(Get("2:THL"), 16383);
    EXPECT_THAT(log.Take(), ::testing::IsSupersetOf({"(DAC \"2:THL\" set value 16383)", "(DAC \"2:THL\" got value 16383)"}));
    // Only the addressed chip's register was written.
    EXPECT_EQ(device.Kolp().Fsr(1), Pattern(1));

    const int writes = device.Kolp().FsrWrites();
    const std::pair<int, const char*> refused[] = {{16384, "DAC value is out of range 0...16383"},
                                                   {-1, "DAC value is out of range 0...16383"}};
    for (const auto& [value, message] : refused)
        EXPECT_EQ(OutcomeOf(ctx_, vexo_chip_dac_value_set(ctx_, "2:THL", value)), (Outcome{-3, message}));
    EXPECT_EQ(OutcomeOf(ctx_, vexo_chip_dac_value_set(ctx_, "2:IKrum", 256)),
              (Outcome{-3, "DAC value is out of range 0...255"}));
    EXPECT_EQ(OutcomeOf(ctx_, vexo_chip_dac_value_set(ctx_, "2:BiasDAC", 1)), (Outcome{-3, "DAC \"2:BiasDAC\" is invalid"}));
    EXPECT_EQ(OutcomeOf(ctx_, vexo_chip_dac_value_set(ctx_, "4:THL", 1)), (Outcome{-3, "DAC \"4:THL\" is invalid"}));
    EXPECT_EQ(device.Kolp().FsrWrites(), writes);
    // The refused values did not reach the cached image either: the next write sends THL as it was.
    ASSERT_EQ(vexo_chip_dac_value_set(ctx_, "2:Disc", 7), 0);
    reg = device.Kolp().Fsr(2);
    EXPECT_EQ(fsr::get_THLCoarse(reg.data()) * 1024 + fsr::get_THLFine(reg.data()), 16383u);
    EXPECT_EQ(fsr::get_Disc(reg.data()), 7u);

    // A read takes the register from the device.
    fsr::set_Vcas(reg.data(), 99);
    device.Kolp().SetFsr(2, reg);
    EXPECT_EQ(Get("2:Vcas"), 99);
}

TEST_F(TimepixServices, ADacWriteChangesOnlyItsOwnBits) {
    vexo_emu::Device& device = OpenBoard(1);
    ASSERT_EQ(vexo_chip_dac_value_set(ctx_, "0:IKrum", 0xA5), 0) << LastError();
    Image expected = Pattern(0);
    expected[30] = static_cast<std::uint8_t>((expected[30] & 0xF0) | 0x0A);
    expected[31] = static_cast<std::uint8_t>((expected[31] & 0x0F) | 0x50);
    EXPECT_EQ(device.Kolp().Fsr(0), expected);
}

TEST_F(TimepixServices, SenseSelectionRoutesACodeOrSwitchesTheOutputOff) {
    vexo_emu::Device& device = OpenBoard(1);
    struct Case {
        const char* dac;
        unsigned code;
        bool sense;
    };
    const Case cases[] = {{"0:THL", 6, true}, {"0:SenseOff", 6, false}, {"0:BiasDAC", 0, true},
                          {"0:vbgOnChip", 8, true}, {"0:SenseOff", 8, false}, {"0:IKrum", 15, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dac);
        InfoLines log;
        ASSERT_EQ(vexo_chip_sense_dac_sel(ctx_, c.dac), 0) << LastError();
        EXPECT_THAT(log.Take(), ::testing::Contains(fmt::format("DAC sense \"{}\" sel", c.dac)));
        const Image reg = device.Kolp().Fsr(0);
        EXPECT_EQ(fsr::get_DAC_Code(reg.data()), c.code);
        EXPECT_EQ(fsr::get_Sense_DAC(reg.data()), c.sense);
    }
    EXPECT_EQ(OutcomeOf(ctx_, vexo_chip_sense_dac_sel(ctx_, "0:Nothing")), (Outcome{-3, "DAC \"0:Nothing\" is invalid"}));
}

TEST_F(TimepixServices, ChipIdentifiersFromTheRegistersFuses) {
    // x (bits 19..16), m (15..12) and the wafer (11..1) are stored bit-reversed; bit 0 is unused.
    const std::pair<unsigned, const char*> cases[] = {
        {0x000000, ""},
        {0x000001, "000-W0000"},
        {0x088800, "A11-W0001"},    // x 1, m 1, wafer 1
        {0x0AFFFE, "E-3-W2047"},    // x 5, m 15: a negative row
        {0x080002, "A12-W1024"},    // bit 1 is the wafer's most significant bit
        {0x010000, "H12-W0000"},    // bit 16 is x's most significant bit
    };
    vexo_emu::Device& device = OpenBoard(4);
    for (std::size_t first = 0; first < std::size(cases); first += 4) {
        for (unsigned chip = 0; chip < 4; ++chip) {
            Image reg = Pattern(0);
            fsr::set_FUSES(reg.data(), cases[(first + chip) % std::size(cases)].first);
            device.Kolp().SetFsr(chip, reg);
        }
        ASSERT_EQ(vexo_chip_refresh(ctx_), 0) << LastError();
        for (int chip = 0; chip < 4; ++chip) {
            const char* id = nullptr;
            ASSERT_EQ(vexo_chip_id(ctx_, chip, &id), 0);
            EXPECT_STREQ(id, cases[(first + static_cast<std::size_t>(chip)) % std::size(cases)].second) << chip;
        }
    }
}

// A refresh that cannot read every chip leaves none: no call may act on part of the board.
TEST_F(TimepixServices, ARefreshThatFailsOnOneChipLeavesNoChips) {
    vexo_emu::Device& device = OpenBoard(4);
    device.StallRequest({.request_type = 0xC0, .request = 0x16, .index = 0x0200}, 1, 0x04000004);
    EXPECT_EQ(vexo_chip_refresh(ctx_), -1);
    EXPECT_EQ(Counts(), (std::array<int, 3>{0, 0, 0}));
    int value = -9;
    EXPECT_EQ(OutcomeOf(ctx_, vexo_chip_dac_value_get(ctx_, "0:THL", &value)), (Outcome{-3, "DAC \"0:THL\" is invalid"}));
    ASSERT_EQ(vexo_chip_refresh(ctx_), 0) << LastError();
    EXPECT_EQ(Counts(), (std::array<int, 3>{4, 52, 68}));
}

TEST_F(TimepixServices, InternalSetsWaitForWriteAllDacs) {
    vexo_emu::Device& device = OpenBoard(4);
    auto& dacs = Current<TpxServices>().Dacs();
    const int writes = device.Kolp().FsrWrites();
    dacs.SetDacValueInternal("1:THL", 1234);
    dacs.SetDacValueInternal("3:GND", 9);
    EXPECT_EQ(device.Kolp().FsrWrites(), writes);
    EXPECT_EQ(vexo_timepix::DecodeDac(dacs.GetFsrBytes(1).data(), vexo_timepix::dac_codes::THL), 1234);
    device.ClearControlLog();
    dacs.WriteAllDacs();
    std::vector<std::uint16_t> order;
    for (const auto& record : device.ControlLog())
        if (record.setup.request == 0x16 && !record.setup.IsIn()) order.push_back(record.setup.index);
    EXPECT_EQ(order, (std::vector<std::uint16_t>{0x0000, 0x0100, 0x0200, 0x0300}));
    EXPECT_EQ(Get("1:THL"), 1234);
    EXPECT_EQ(Get("3:GND"), 9);
}

// Each caller sets its own DAC of chip 0 and reads it back while the other does the same. A
// read refreshes the chip's image from the device; were it to land between another caller's
// encoding and sending, that caller's value would be sent away again.
TEST_F(TimepixServices, TwoCallersOnOneChipLoseNoValue) {
    vexo_emu::Device& device = OpenBoard(1);
    const char* kDacs[2] = {"0:IKrum", "0:Disc"};
    std::vector<std::string> lost[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            for (int v = 1; v <= 120; ++v) {
                int read = -1;
                if (vexo_chip_dac_value_set(ctx_, kDacs[t], v) != 0 || vexo_chip_dac_value_get(ctx_, kDacs[t], &read) != 0 ||
                    read != v)
                    lost[t].push_back(std::to_string(v) + " read as " + std::to_string(read));
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_THAT(lost[0], ::testing::IsEmpty());
    EXPECT_THAT(lost[1], ::testing::IsEmpty());
    const Image reg = device.Kolp().Fsr(0);
    EXPECT_EQ(fsr::get_IKrum(reg.data()), 120u);
    EXPECT_EQ(fsr::get_Disc(reg.data()), 120u);
}

}  // namespace
}  // namespace devices_test

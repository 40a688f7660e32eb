// The second family's models through the C interface against emulated detectors with their
// firmware's items: opening, the fixed lists and their refusals, board power sequences,
// cooling, bias, build revisions and thresholds.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kolp_fixture.hpp"
#include "test_kit/log_capture.hpp"
#include "vexo/bias.h"
#include "vexo/board.h"
#include "vexo/buildrev.h"
#include "vexo/chip.h"
#include "vexo/chip_dac.h"
#include "vexo/chip_sensedac.h"
#include "vexo/cooling.h"
#include "vexo/flash.h"
#include "vexo/monitor.h"
#include "vexo/pacer.h"
#include "vexo/threshold.h"
#include "vexo/trigger.h"
#include "vexo_timepix/timepix.hpp"

namespace kolp_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

using IdFn = int (*)(vexo_ctx_t*, int, const char**);
using CountFn = int (*)(vexo_ctx_t*, int*);

// Turns C calls that give a code and an out parameter into values the matchers can compare. A
// failure becomes the library's own message in angle brackets, so a mismatch shows why a call
// failed and not just that it did.
class KolpBoardModel : public KolpDevice {
protected:
    // Every id of a list, or "<error>" for a failing index.
    std::vector<std::string> List(CountFn count_fn, IdFn id_fn) {
        int count = -1;
        // A failed count gives a list of one bracketed message, not an empty list. The check that
        // no chip is known before the refresh relies on that difference.
        if (count_fn(ctx_, &count) != 0) return {"<" + LastError() + ">"};
        std::vector<std::string> ids;
        for (int i = 0; i < count; ++i) {
            const char* id = nullptr;
            // The id call runs as the condition, so LastError is read right after the failure and
            // before the next index can replace the message. One bad index does not hide the ids
            // after it.
            ids.push_back(id_fn(ctx_, i, &id) == 0 ? std::string(id) : "<" + LastError() + ">");
        }
        return ids;
    }
    // Drops the id and keeps the code and message, for indices that are expected to be refused.
    Outcome IdAt(IdFn id_fn, int index) {
        const char* id = nullptr;
        return Of(id_fn(ctx_, index, &id));
    }
    // Starting at -1 keeps an unanswered query apart from both real answers, 0 and 1.
    int Powered(const char* board) {
        int powered = -1;
        EXPECT_EQ(vexo_board_is_powered(ctx_, board, &powered), 0) << LastError();
        return powered;
    }
    // Copies the text, so the result does not depend on how long the library keeps its pointer
    // good. A refusal comes back in brackets, as in "<Unknown frontend>".
    std::string BuildRev(const char* id) {
        const char* text = nullptr;
        return vexo_build_rev_string(ctx_, id, &text) == 0 ? std::string(text) : "<" + LastError() + ">";
    }
};

// The threshold ids are plain chip numbers: a count of 3 gives "0", "1", "2".
std::vector<std::string> Numbered(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(std::to_string(i));
    return out;
}

// In chip order: a board with two chips is expected to list the first two. The opening test takes
// begin() + chips, so a board there must not have more chips than this list has entries.
const std::vector<std::string> kChipIds = {"A08-W0100", "B08-W0101", "C08-W0102", "D08-W0103"};

TEST_F(KolpBoardModel, EveryBoardOpensWithItsListsAndChips) {
    std::vector<Board> boards(std::begin(kBoards), std::end(kBoards));
    for (const Board& board : boards) {
        for (bool boot : {false, true}) {
            // Boards of type 8 are opened twice, once normally and once from the boot loader, and
            // must show the same lists both times. Other types skip the second round.
            if (boot && board.type != 8) continue;
            SCOPED_TRACE(::testing::Message() << board << (boot ? " from its boot loader" : ""));
            Open(board, [boot](vexo_emu::DeviceProfile& p) { p.boot_loader = boot; });
            EXPECT_THAT(List(vexo_board_count, vexo_board_id), ElementsAre("KOLP", "FE"));
            EXPECT_THAT(List(vexo_bias_supply_count, vexo_bias_supply_id), ElementsAre("0"));
            EXPECT_THAT(List(vexo_cooling_count, vexo_cooling_id), ElementsAre("PELT1", "PELT2"));
            EXPECT_THAT(List(vexo_trigger_mode_count, vexo_trigger_mode_id),
                        ElementsAre("software-start-shutter-duration", "hardware-start-shutter-duration"));
            EXPECT_THAT(List(vexo_build_rev_count, vexo_build_rev_id), ElementsAre("USB", "BE", "FE"));
            EXPECT_THAT(List(vexo_flash_count, vexo_flash_id),
                        ElementsAre("i2c0-eeprom", "i2c0-eeprom-security", "spi0-flash", "spi1-flash"));
            const auto monitors = List(vexo_mon_count, vexo_mon_id);
            // Type 3 ends with T_SENS at index 20, which makes 21 monitors. The others go on from
            // U_BIAS_PRE_FUSE at index 21 to TPX_2V2 at index 34, which makes 35. The ASSERT also
            // guards the fixed indices used below.
            ASSERT_EQ(monitors.size(), board.type == 3 ? 21u : 35u);
            EXPECT_EQ(monitors.front(), "U_VMON");
            EXPECT_EQ(monitors[20], "T_SENS");
            if (board.type != 3) {
                EXPECT_EQ(monitors[21], "U_BIAS_PRE_FUSE");
                EXPECT_EQ(monitors.back(), "TPX_2V2");
            }
            // No chip is known before the refresh.
            EXPECT_TRUE(List(vexo_chip_count, vexo_chip_id).empty());
            ASSERT_EQ(vexo_chip_refresh(ctx_), 0) << LastError();
            const int chips = static_cast<int>(board.chips);
            EXPECT_THAT(List(vexo_chip_count, vexo_chip_id),
                        ElementsAreArray(kChipIds.begin(), kChipIds.begin() + chips));
            EXPECT_THAT(List(vexo_chip_threshold_count, vexo_chip_threshold_id), ElementsAreArray(Numbered(chips)));
            int dacs = -1;
            EXPECT_EQ(vexo_chip_dac_count(ctx_, &dacs), 0);
            // Settings and readings are counted over the whole board, not per chip: four chips
            // give 4 * 13 = 52 DACs and 4 * 17 = 68 sense DACs.
            EXPECT_EQ(dacs, 13 * chips);
            int senses = -1;
            EXPECT_EQ(vexo_chip_sense_dac_count(ctx_, &senses), 0);
            EXPECT_EQ(senses, 17 * chips);
        }
    }
}

TEST_F(KolpBoardModel, RefusalsOfEveryListAndOfWhatTheFamilyLacks) {
    for (const Board& board : kBoards) {
        SCOPED_TRACE(::testing::Message() << board);
        Open(board);
        ASSERT_EQ(vexo_chip_refresh(ctx_), 0) << LastError();
        // Type 8 differs from the others in how it refuses an unknown flash memory: by index it
        // passes on the text of a vector range error, by id it returns -1 where the others return
        // -3.
        const bool listed_memories = board.type == 8;
        const int chips = static_cast<int>(board.chips);
        const int monitors = board.type == 3 ? 21 : 35;
        float f = 0, g = 0, h = 0;
        int n = 0, m = 0;
        const char* text = nullptr;
        // The calls run while the array is being filled, from top to bottom, and each outcome
        // keeps its own message before the next call can replace it. The comparisons follow
        // afterwards.
        struct Case {
            std::string call;
            Outcome got;
            Outcome expected;
        };
        // In general -3 stands for an index or id that does not exist and -2 for something the
        // family does not offer. The texts are compared in full, so the different wordings for
        // "BNDK" at power on and power off are part of what is checked. Id "00" is refused
        // although it would parse as 0, which shows that ids are matched as text.
        const Case cases[] = {
            {"board index 2", IdAt(vexo_board_id, 2), {-3, "Board id out of range"}},
            {"board index -1", IdAt(vexo_board_id, -1), {-3, "Board id out of range"}},
            {"power on BNDK", Of(vexo_board_power_on(ctx_, "BNDK")), {-3, "Board id is invalid"}},
            {"power off BNDK", Of(vexo_board_power_off(ctx_, "BNDK")), {-3, "Board id out of range"}},
            {"powered BNDK", Of(vexo_board_is_powered(ctx_, "BNDK", &n)), {-3, "Board id out of range"}},
            {"bias index 1", IdAt(vexo_bias_supply_id, 1), {-3, "Bias id out of range"}},
            {"bias id 1", Of(vexo_bias_get(ctx_, "1", &f)), {-3, "Bias id out of range"}},
            {"bias set id 1", Of(vexo_bias_set(ctx_, "1", 1.0f)), {-3, "Bias id out of range"}},
            {"bias range id 1", Of(vexo_bias_range(ctx_, "1", &f, &g)), {-3, "Bias id out of range"}},
            {"cooling index 2", IdAt(vexo_cooling_id, 2), {-3, "Cooling index is out of range"}},
            {"cooling id PELT3", Of(vexo_cooling_get_actual(ctx_, "PELT3", &f)), {-3, "Cooling id is invalid"}},
            {"cooling set PELT3", Of(vexo_cooling_set_desired(ctx_, "PELT3", 1.0f)), {-3, "Cooling id is invalid"}},
            {"trigger index 2", IdAt(vexo_trigger_mode_id, 2), {-3, "Trigger mode out of range"}},
            {"trigger mode none", Of(vexo_trigger_mode_select(ctx_, "none")), {-3, "Trigger mode out of range"}},
            {"build rev index 3", IdAt(vexo_build_rev_id, 3), {-3, "BUILD rev index is out of range"}},
            {"build rev id XX", Of(vexo_build_rev_string(ctx_, "XX", &text)), {-3, "BUILD rev id is out of range"}},
            {"memory index 4", IdAt(vexo_flash_id, 4),
             listed_memories ? Outcome{-3, "vector::_M_range_check: __n (which is 4) >= this->size() (which is 4)"}
                             : Outcome{-3, "Flash index out of range"}},
            {"memory id spi2-flash", Of(vexo_flash_part_nr(ctx_, "spi2-flash", &text)),
             listed_memories ? Outcome{-1, "invalid flash memory id"} : Outcome{-3, "Unexpected flash id"}},
            {"threshold index past the chips", IdAt(vexo_chip_threshold_id, chips),
             {-3, "Threshold index is out of range"}},
            {"raw threshold past the chips", Of(vexo_chip_threshold_raw_get(ctx_, std::to_string(chips).c_str(), &n)),
             {-3, "Threshold index is out of range"}},
            {"raw threshold id 00", Of(vexo_chip_threshold_raw_get(ctx_, "00", &n)),
             {-3, "Threshold index is out of range"}},
            {"monitor index past the list", IdAt(vexo_mon_id, monitors), {-3, "Monitor index is out of range"}},
            {"calibrated threshold get", Of(vexo_chip_threshold_get(ctx_, "0", &f)),
             {-2, "Threshold is not calibrated"}},
            {"calibrated threshold set", Of(vexo_chip_threshold_set(ctx_, "0", 1.0f)),
             {-2, "Threshold is not calibrated"}},
            {"calibrated threshold range", Of(vexo_chip_threshold_range(ctx_, "0", &f, &g, &h)),
             {-2, "Threshold is not calibrated"}},
            {"pacer options", Of(vexo_pacer_option_count(ctx_, &m)), {-2, "Cannot query interface"}},
            {"pacer select", Of(vexo_pacer_option_select(ctx_, "x")), {-2, "Cannot query interface"}},
        };
        for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.call;
        int calibrated = -1;
        // Asking whether a threshold is calibrated succeeds and answers 0, while using the
        // calibrated value is refused with -2. Callers can therefore ask first.
        EXPECT_EQ(vexo_chip_threshold_is_calibrated(ctx_, "0", &calibrated), 0);
        EXPECT_EQ(calibrated, 0);
        // None of the refusals reached the device.
        for (const std::string& step : Steps()) EXPECT_THAT(step, ::testing::Not(::testing::StartsWith("set")));
    }
}

// The back end's power-up after the tolerated resets of its first step.
std::vector<std::string> BackEndTail(bool qvh_clock_off) {
    std::vector<std::string> tail = {"set GPIF_EN=1", "list ver", "set MAIN_CLK=1",   "ver KOLP",
                                     "cmd XSPI0_INIT", "cmd XADC0_INIT", "get QVH_CLK"};
    // QVH_CLK is read first and switched on only if it reads off, so a run that finds it on ends
    // with the get.
    if (qvh_clock_off) tail.push_back("set QVH_CLK=1");
    return tail;
}

// Keeps the order of the parts, which matters because the result is compared entry by entry with
// the device's log.
std::vector<std::string> Joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The power-on of the back end starts by switching things off, bias first and main clock last. A
// failure in one of these steps does not stop the ones after it.
const std::vector<std::string> kResets = {"bias=0",        "set PELT2=0",   "set PELT1=0",
                                          "set DETECTOR_EN=0", "set GPIF_EN=0", "set MAIN_CLK=0"};
// The first entry is the single read that finds DC_1V0 off; no further regulator is asked after
// it. The case with another regulator off reuses this list from its second entry.
const std::vector<std::string> kColdStart = {"get DC_1V0",    "cmd MAIN_PWR_RESET", "set DC_1V0=1",
                                             "set DC_1V8=1",  "set DC_2V5=1",       "set DC_3V3=1",
                                             "set DDR_PWR_EN=1", "cmd BIAS_DAC_RESET", "cmd FPGA_CONF"};

TEST_F(KolpBoardModel, BackEndPowerOnSequences) {
    struct Case {
        const char* name;
        Board board;
        std::function<void()> prepare;
        int code;
        std::vector<std::string> steps;
    };
    // With the four regulators reading on, one reconfigure command takes the place of the whole
    // cold start.
    const std::vector<std::string> regulators_on = {"get DC_1V0", "get DC_1V8", "get DC_2V5", "get DC_3V3",
                                                    "cmd FPGA_RECONF 01000000"};
    // Writes the states straight into the emulated device, so nothing of it shows up in the steps.
    // It acts on the device that is open when it is called, hence after Open.
    auto all_on = [this] {
        for (const char* s : {"DC_1V0", "DC_1V8", "DC_2V5", "DC_3V3"}) Items().SetStateValue(s, 1);
    };
    // The braces after the name are board type and chip count. A trailing " !" in a step marks a
    // request that the device refused.
    const Case cases[] = {
        {"from cold", {3, 1}, {}, 0, Joined({kResets, kColdStart, BackEndTail(true)})},
        {"from cold, type 8", {8, 4}, {}, 0, Joined({kResets, kColdStart, BackEndTail(true)})},
        {"regulators on", {7, 1}, all_on, 0, Joined({kResets, regulators_on, BackEndTail(true)})},
        {"one regulator off",
         {3, 1},
         [this] {
             // DC_2V5 is left off and is the third one asked, so the reads stop there and DC_3V3
             // is not asked. The cold start then runs in full and also sets the regulators that
             // were already on.
             for (const char* s : {"DC_1V0", "DC_1V8", "DC_3V3"}) Items().SetStateValue(s, 1);
         },
         0,
         Joined({kResets,
                 {"get DC_1V0", "get DC_1V8", "get DC_2V5"},
                 std::vector<std::string>(kColdStart.begin() + 1, kColdStart.end()),
                 BackEndTail(true)})},
        {"quad clock running",
         {3, 1},
         [&] {
             all_on();
             Items().SetStateValue("QVH_CLK", 1);
         },
         0, Joined({kResets, regulators_on, BackEndTail(false)})},
        {"failing resets are passed over",
         {3, 1},
         [this] {
             // Makes three of the six resets fail: bias, PELT2 and MAIN_CLK. The power-on still
             // returns 0 and continues with the cold start, and the failed resets are not tried
             // again.
             device_->StallRequest({.request = 0x10}, 1, 0x04000000);
             FailStateSet("PELT2", 1);
             FailStateSet("MAIN_CLK", 1);
         },
         0,
         Joined({{"bias=0 !", "set PELT2=0 !", "set PELT1=0", "set DETECTOR_EN=0", "set GPIF_EN=0",
                  "set MAIN_CLK=0 !"},
                 kColdStart,
                 BackEndTail(true)})},
        {"a regulator refusing once is asked again",
         {3, 1},
         [this] { FailStateSet("DC_1V8", 1); },
         0,
         Joined({kResets,
                 {"get DC_1V0", "cmd MAIN_PWR_RESET", "set DC_1V0=1", "set DC_1V8=1 !", "set DC_1V8=1",
                  "set DC_2V5=1", "set DC_3V3=1", "set DDR_PWR_EN=1", "cmd BIAS_DAC_RESET", "cmd FPGA_CONF"},
                 BackEndTail(true)})},
        {"a regulator refusing twice ends the power-on",
         {3, 1},
         [this] { FailStateSet("DC_1V8", 2); },
         -1,
         Joined({kResets, {"get DC_1V0", "cmd MAIN_PWR_RESET", "set DC_1V0=1", "set DC_1V8=1 !", "set DC_1V8=1 !"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Opens a fresh device for each case, so states, planned failures and steps do not carry
        // over. The preparation has to come after this, since it changes the device just opened.
        Open(c.board);
        // The cold cases have an empty function here, and calling an empty std::function would
        // throw.
        if (c.prepare) c.prepare();
        EXPECT_EQ(vexo_board_power_on(ctx_, "KOLP"), c.code) << LastError();
        EXPECT_EQ(Steps(), c.steps);
    }
}

TEST_F(KolpBoardModel, FrontEndOnAndOffBackEndOffAndThePoweredChecks) {
    for (int type : {3, 8}) {
        SCOPED_TRACE(type);
        Open({type, 1});
        // Asked in order, stopping at the first switch that is off.
        EXPECT_EQ(Powered("FE"), 0);
        EXPECT_EQ(Powered("KOLP"), 0);
        // One read for each question: DETECTOR_EN settles the front end and DC_1V0 the back end,
        // because both are off.
        EXPECT_EQ(Steps(), (std::vector<std::string>{"get DETECTOR_EN", "get DC_1V0"}));
        device_->ClearControlLog();

        // The front end comes up although the back end's switches still read off; the exact list
        // below holds no read of them. PELT1=350 is a set point of 35.0 degrees, as its state
        // counts tenths of a degree.
        ASSERT_EQ(vexo_board_power_on(ctx_, "FE"), 0) << LastError();
        EXPECT_EQ(Steps(), (std::vector<std::string>{"set DETECTOR_EN=1", "set CHIP_EN=1", "ver SZUQ",
                                                     "cmd TSENS_RESET", "set PELT1=350", "cmd XSPI1_INIT",
                                                     "cmd XADC1_INIT", "set TPX_2V2=1"}));
        device_->ClearControlLog();
        EXPECT_EQ(Powered("FE"), 1);
        EXPECT_EQ(Steps(), (std::vector<std::string>{"get DETECTOR_EN", "get CHIP_EN", "get TPX_2V2"}));

        // Leaves GPIF_EN as the one back-end switch that is off. It is asked last, so six reads
        // are needed before the answer is 0.
        for (const char* s : {"DC_1V0", "DC_1V8", "DC_2V5", "DC_3V3", "MAIN_CLK"}) Items().SetStateValue(s, 1);
        device_->ClearControlLog();
        EXPECT_EQ(Powered("KOLP"), 0);
        EXPECT_EQ(Steps(), (std::vector<std::string>{"get DC_1V0", "get DC_1V8", "get DC_2V5", "get DC_3V3",
                                                     "get MAIN_CLK", "get GPIF_EN"}));

        // A bias that cannot be set does not keep the front end powered.
        device_->ClearControlLog();
        device_->StallRequest({.request = 0x10}, 1, 0x04000000);
        {
            // Captures at error level: the bias failure shows up in the log, while the power-off
            // itself returns 0.
            vexo_test::LogCapture log(vexo::log::kVerbosityError);
            ASSERT_EQ(vexo_board_power_off(ctx_, "FE"), 0) << LastError();
            EXPECT_TRUE(log.Mentions("Failed setting bias voltage")) << ::testing::PrintToString(log.Messages());
        }
        // After the refused bias the remaining steps still run. PELT2 is not touched here; the
        // back end's power-off below is what sets it to 0.
        EXPECT_EQ(Steps(), (std::vector<std::string>{"bias=0 !", "set PELT1=0", "set DETECTOR_EN=0"}));
        EXPECT_EQ(Items().State("DETECTOR_EN"), 0);

        device_->ClearControlLog();
        ASSERT_EQ(vexo_board_power_off(ctx_, "KOLP"), 0) << LastError();
        // MAIN_CLK goes off before GPIF_EN, the reverse of the resets at power-on. The closing
        // reconfigure carries 00000000, where the power-on with running regulators sends 01000000.
        EXPECT_EQ(Steps(), (std::vector<std::string>{"set PELT2=0", "set PELT1=0", "set MAIN_CLK=0", "set GPIF_EN=0",
                                                     "cmd FPGA_RECONF 00000000"}));
    }
}

TEST_F(KolpBoardModel, CoolingConversions) {
    Open({7, 1});
    auto desired = [&](const char* id) {
        float v = 0;
        EXPECT_EQ(vexo_cooling_get_desired(ctx_, id, &v), 0) << LastError();
        return v;
    };
    auto set = [&](const char* id, float v) { return Of(vexo_cooling_set_desired(ctx_, id, v)); };

    struct Read {
        const char* id;
        int state;
        float expected;
    };
    // PELT1 states are tenths of a degree: 250 reads as 25.0. PELT2 states are a signed byte
    // spread over -1 to 1, with -128 and 127 both reaching a full end, so the two signs scale
    // differently. The expected floats are exact, which allows a plain comparison.
    for (const Read& r : {Read{"PELT1", 250, 25.0f}, Read{"PELT1", -100, -10.0f}, Read{"PELT2", -128, -1.0f},
                          Read{"PELT2", 127, 1.0f}, Read{"PELT2", 0, 0.0f}}) {
        SCOPED_TRACE(::testing::Message() << r.id << " state " << r.state);
        Items().SetStateValue(r.id, r.state);
        EXPECT_EQ(desired(r.id), r.expected);
    }
    // An idle first stage aims at no temperature.
    Items().SetStateValue("PELT1", 0);
    // State 0 means idle for PELT1 but a real 0.0 for PELT2. NaN equals nothing, not even itself,
    // so it needs isnan.
    EXPECT_TRUE(std::isnan(desired("PELT1")));

    struct Write {
        const char* id;
        float value;
        int state;
    };
    // The PELT1 states fit ten times the value plus 0.5, cut toward zero: 24.96 gives 250.1 and
    // 250, 24.94 gives 249.9 and 249, -5.0 gives -49.5 and -49. The PELT2 states fit a factor of
    // 127 above zero and 128 below, with the fraction dropped: 0.5 gives 63.5 and 63, -0.5 gives
    // -64.
    for (const Write& w : {Write{"PELT1", 24.96f, 250}, Write{"PELT1", 24.94f, 249}, Write{"PELT1", -5.0f, -49},
                           Write{"PELT2", -1.0f, -128}, Write{"PELT2", 1.0f, 127}, Write{"PELT2", 0.5f, 63},
                           Write{"PELT2", -0.5f, -64}}) {
        SCOPED_TRACE(::testing::Message() << w.id << " set " << w.value);
        EXPECT_EQ(set(w.id, w.value), (Outcome{0, ""}));
        EXPECT_EQ(Items().State(w.id), w.state);
    }

    // Set points that have no state are refused before anything is sent.
    device_->ClearControlLog();
    const float inf = std::numeric_limits<float>::infinity();
    // The C interface refuses what is no number at all; the model what no state can hold.
    for (const char* id : {"PELT1", "PELT2"}) {
        for (float v : {std::numeric_limits<float>::quiet_NaN(), inf, -inf}) {
            SCOPED_TRACE(::testing::Message() << id << " set " << v);
            EXPECT_EQ(set(id, v), (Outcome{-3, fmt::format("Cooling set point is not a finite number: {}", v)}));
        }
        // 3e9 is finite and so passes the first check, but even before scaling it is above
        // 2147483647, the largest 32-bit int.
        for (float v : {3e9f, -3e9f}) {
            SCOPED_TRACE(::testing::Message() << id << " set " << v);
            EXPECT_EQ(set(id, v), (Outcome{-3, "Cooling value is out of range"}));
        }
    }
    // Covers the ten refused calls together, five values for each of the two ids.
    EXPECT_TRUE(Steps().empty()) << ::testing::PrintToString(Steps());

    float min = 0, max = 0;
    ASSERT_EQ(vexo_cooling_limits(ctx_, "PELT1", &min, &max), 0) << LastError();
    EXPECT_EQ(min, -10.0f);
    EXPECT_EQ(max, 50.0f);
    ASSERT_EQ(vexo_cooling_limits(ctx_, "PELT2", &min, &max), 0) << LastError();
    EXPECT_EQ(min, -1.0f);
    EXPECT_EQ(max, 1.0f);

    const char* unit = nullptr;
    ASSERT_EQ(vexo_cooling_value_unit(ctx_, "PELT1", &unit), 0);
    EXPECT_STREQ(unit, "DegreeCelsius");
    ASSERT_EQ(vexo_cooling_value_unit(ctx_, "PELT2", &unit), 0);
    EXPECT_STREQ(unit, "");

    float actual = 0;
    Items().SetAdcValue("TSENS_TEMP", 21.5f);
    // The second stage's reading is reported with its sign turned: 0.25 planted here must come
    // back as -0.25. The first stage's temperature is passed on unchanged.
    Items().SetAdcValue("PELT2_OUTPUT", 0.25f);
    ASSERT_EQ(vexo_cooling_get_actual(ctx_, "PELT1", &actual), 0);
    EXPECT_EQ(actual, 21.5f);
    ASSERT_EQ(vexo_cooling_get_actual(ctx_, "PELT2", &actual), 0);
    EXPECT_EQ(actual, -0.25f);
}

TEST_F(KolpBoardModel, BiasIsSetOnTheSupplyAndMeasuredWhereTheFrontEndAllows) {
    Open({3, 4});
    ASSERT_EQ(vexo_bias_set(ctx_, "0", 42.5f), 0) << LastError();
    EXPECT_EQ(device_->Kolp().Bias(), 42.5f);
    float v = 0;
    ASSERT_EQ(vexo_bias_get(ctx_, "0", &v), 0);
    // The test has fixed no reading yet, so this value comes from the supply voltage set just
    // above.
    EXPECT_EQ(v, 42.5f);

    // Voltages no supply can take are refused unsent.
    device_->ClearControlLog();
    const float inf = std::numeric_limits<float>::infinity();
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), inf, -inf}) {
        EXPECT_EQ(Of(vexo_bias_set(ctx_, "0", bad)),
                  (Outcome{-3, fmt::format("Bias voltage is not a finite number: {}", bad)}));
    }
    EXPECT_TRUE(Steps().empty()) << ::testing::PrintToString(Steps());
    // A refused voltage leaves the earlier 42.5 on the supply; it does not fall back to zero.
    EXPECT_EQ(device_->Kolp().Bias(), 42.5f);

    // The two readings differ so that the test tells which one was read.
    Items().SetAdcValue("U_BIAS", 40.0f);
    Items().SetAdcValue("TPX_BIAS", 39.0f);
    device_->ClearControlLog();
    ASSERT_EQ(vexo_bias_get(ctx_, "0", &v), 0) << LastError();
    EXPECT_EQ(v, 40.0f);
    // With DETECTOR_EN off the check of the front end ends at its first switch, and the supply's
    // own reading is used.
    EXPECT_EQ(Steps(), (std::vector<std::string>{"get DETECTOR_EN", "adc U_BIAS"}));
    // These are the three switches that make the front end count as powered. With them on, the
    // bias is read from TPX_BIAS, hence 39.0 and no longer 40.0.
    for (const char* s : {"DETECTOR_EN", "CHIP_EN", "TPX_2V2"}) Items().SetStateValue(s, 1);
    ASSERT_EQ(vexo_bias_get(ctx_, "0", &v), 0) << LastError();
    EXPECT_EQ(v, 39.0f);

    float min = 0, max = 0;
    ASSERT_EQ(vexo_bias_range(ctx_, "0", &min, &max), 0);
    EXPECT_EQ(min, -200.0f);
    EXPECT_EQ(max, 200.0f);
    // 250 is finite but beyond the reported 200, and it fails with -1, not with the -3 given for
    // values that are no finite number.
    EXPECT_EQ(Of(vexo_bias_set(ctx_, "0", 250.0f)).code, -1);
}

TEST_F(KolpBoardModel, BuildRevisionsFollowTheBackEndsEnding) {
    struct Case {
        const char* name;
        unsigned chips;
        std::function<void(vexo_emu::Device&)> prepare;
        std::string back_end;
        std::string front_end;
        std::vector<std::string> steps;  // of reading "FE" first
    };
    // The back end's ending picks the front end's item: ".1" leads to SZUQ and ".4" to QZUQ. Any
    // other ending tried here gives an unknown front end without asking the device. The lone "1"
    // shows that the dot is needed too.
    const Case cases[] = {
        {"one chip: ending .1", 1, {}, "1.7.1", "1.3.2", {"ver SZUQ"}},
        {"four chips: ending .4", 4, {}, "1.7.4", "1.3.2", {"ver QZUQ"}},
        {"ending .2", 1,
         [](vexo_emu::Device& d) { d.Items().SetVersionText("KOLP", "1.7.2"); }, "1.7.2", "<Unknown frontend>", {}},
        {"one character", 1, [](vexo_emu::Device& d) { d.Items().SetVersionText("KOLP", "1"); }, "1",
         "<Unknown frontend>", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open({3, c.chips}, {}, c.prepare);
        EXPECT_EQ(BuildRev("USB"), vexo_emu::kKolpAppCode);
        // The front end's item is chosen by the back end's version, read first here.
        EXPECT_EQ(BuildRev("BE"), c.back_end);
        // Drops the read of the back end's version, so the steps below belong to reading "FE"
        // alone.
        device_->ClearControlLog();
        EXPECT_EQ(BuildRev("FE"), c.front_end);
        EXPECT_EQ(Steps(), c.steps);
    }

    // Before the back end's version is known, the single front end is tried first: absent on a
    // four-chip board, the quad one is read.
    Open({7, 4});
    EXPECT_EQ(BuildRev("FE"), "1.3.2");
    // Trying the absent single item leaves no step in the log, so the quad read is the one entry.
    EXPECT_EQ(Steps(), (std::vector<std::string>{"ver QZUQ"}));
}

TEST_F(KolpBoardModel, FallbackFirmwareIsWarnedAndTheTimepixIpLogged) {
    // The leading "0:" is what brings up the warnings. The two sides word theirs differently:
    // "bootloader" for the front end, "fallback" for the back end.
    Open({3, 1}, {}, [](vexo_emu::Device& d) {
        d.Items().SetVersionText("KOLP", "0:1.7.1");
        d.Items().SetVersionText("SZUQ", "0:1.3.2");
    });
    vexo_test::LogCapture log(vexo::log::kVerbosityInfo);
    ASSERT_EQ(vexo_board_power_on(ctx_, "FE"), 0) << LastError();
    EXPECT_TRUE(log.Has(vexo::log::kVerbosityInfo, "TIMEPIX IP version: 2.0"));
    EXPECT_TRUE(log.Has(vexo::log::kVerbosityInfo, "SZUQ fpga version: 0:1.3.2"));
    EXPECT_TRUE(log.Has(vexo::log::kVerbosityWarning, "SZUQ FPGA bootloader firmware is running."));
    ASSERT_EQ(vexo_board_power_on(ctx_, "KOLP"), 0) << LastError();
    EXPECT_TRUE(log.Has(vexo::log::kVerbosityWarning, "KOLP FPGA fallback firmware is running."));
    // The "0:" is not stripped from the text handed to the caller.
    EXPECT_EQ(BuildRev("BE"), "0:1.7.1");
    // Each once: the front end's version was not read again for the back end's power-on.
    const auto warnings = log.Messages(vexo::log::kVerbosityWarning);
    // Both warnings share the words "firmware is running" and both were found above, so a count of
    // 2 means that neither was repeated.
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [](const std::string& m) { return m.find("firmware is running") != std::string::npos; }),
              2)
        << ::testing::PrintToString(warnings);
}

TEST_F(KolpBoardModel, AVersionTextStaysValidWhenTheVersionIsReadAgain) {
    Open({3, 1});
    const char* before = nullptr;
    ASSERT_EQ(vexo_build_rev_string(ctx_, "BE", &before), 0) << LastError();
    Items().SetVersionText("KOLP", "1.8.1");
    // Power-on reads the back end's version again, which replaces the known version while the
    // caller still holds the first pointer. The old text must stay in memory unchanged, so storage
    // for it cannot simply be overwritten.
    ASSERT_EQ(vexo_board_power_on(ctx_, "KOLP"), 0) << LastError();
    EXPECT_STREQ(before, "1.7.1");
    EXPECT_EQ(BuildRev("BE"), "1.8.1");
}

TEST_F(KolpBoardModel, ChipRefreshSequenceAndRawThresholdsInTheRegisterImage) {
    Open({8, 4});
    {
        vexo_test::LogCapture log(vexo::log::kVerbosityInfo);
        ASSERT_EQ(vexo_chip_refresh(ctx_), 0) << LastError();
        for (const std::string& id : kChipIds) EXPECT_TRUE(log.Has("Found Timepix chip \"" + id + "\"")) << id;
    }
    // The versions come first, then the counters and the chip reset, then one register read for
    // each chip. The second refresh below does not ask for the versions again.
    EXPECT_EQ(Steps(), (std::vector<std::string>{"ver KOLP", "ver QZUQ", "cmd ZERO_USB_CTR", "cmd ZERO_TPX_CTR",
                                                 "cmd TPX_RESET", "cmd TPX_DEFAULT_FSR", "layout", "fsr? 0", "fsr? 1",
                                                 "fsr? 2", "fsr? 3", "request 0x1a"}));
    int min = -1, max = -1;
    ASSERT_EQ(vexo_chip_threshold_raw_range(ctx_, "2", &min, &max), 0) << LastError();
    EXPECT_EQ(min, 0);
    // 16383 is 2^14 - 1, the largest 14-bit value; 16384 below is the first one refused.
    EXPECT_EQ(max, 16383);
    for (int chip = 0; chip < 4; ++chip) {
        SCOPED_TRACE(chip);
        const std::string id = std::to_string(chip);
        // Gives 1000, 2111, 3222 and 4333, different for each chip, so a value written to the
        // wrong chip would be noticed.
        const int value = 1000 + 1111 * chip;
        ASSERT_EQ(vexo_chip_threshold_raw_set(ctx_, id.c_str(), value), 0) << LastError();
        const auto image = device_->Kolp().Fsr(static_cast<unsigned>(chip));
        // Decodes the value from the emulated chip's own register image, so the check does not
        // rest on the library's get alone.
        EXPECT_EQ(vexo_timepix::DecodeDac(image.data(), vexo_timepix::dac_codes::THL), value);
        int got = -1;
        ASSERT_EQ(vexo_chip_threshold_raw_get(ctx_, id.c_str(), &got), 0) << LastError();
        EXPECT_EQ(got, value);
    }
    EXPECT_EQ(Of(vexo_chip_threshold_raw_set(ctx_, "0", 16384)).code, -3);

    // A failing counter reset is passed over.
    device_->ClearControlLog();
    // The index is the position of ZERO_USB_CTR, so the failure hits this command and not the
    // others.
    device_->StallRequest({.request = 0x01, .value = 2,
                           .index = Items().PositionOf(vexo_emu::ItemKind::kCommand, "ZERO_USB_CTR")},
                          1, 0x40);
    ASSERT_EQ(vexo_chip_refresh(ctx_), 0) << LastError();
    // Once ZERO_USB_CTR fails, ZERO_TPX_CTR is left out as well, but the chip reset and the
    // register reads still run and the refresh returns 0.
    EXPECT_EQ(Steps(), (std::vector<std::string>{"cmd ZERO_USB_CTR !", "cmd TPX_RESET", "cmd TPX_DEFAULT_FSR",
                                                 "layout", "fsr? 0", "fsr? 1", "fsr? 2", "fsr? 3", "request 0x1a"}));
}

TEST_F(KolpBoardModel, MoreChipsThanThresholdNames) {
    Open({3, 6});
    ASSERT_EQ(vexo_chip_refresh(ctx_), 0) << LastError();
    int count = -1;
    ASSERT_EQ(vexo_chip_threshold_count(ctx_, &count), 0);
    // The count follows the six chips, although just the first four have a name. A caller looping
    // up to the count must therefore expect refusals at indices 4 and 5.
    EXPECT_EQ(count, 6);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const char* name = nullptr;
        if (i < 4) {
            ASSERT_EQ(vexo_chip_threshold_id(ctx_, i, &name), 0) << LastError();
            EXPECT_EQ(name, std::to_string(i));
        } else {
            EXPECT_EQ(Of(vexo_chip_threshold_id(ctx_, i, &name)), (Outcome{-3, "Threshold index is out of range"}));
            int v = 0;
            // The raw access refuses "4" and "5" too, so these two chips cannot be reached by
            // guessing the id.
            EXPECT_EQ(Of(vexo_chip_threshold_raw_get(ctx_, std::to_string(i).c_str(), &v)),
                      (Outcome{-3, "Threshold index is out of range"}));
        }
    }
}

}  // namespace
}  // namespace kolp_test

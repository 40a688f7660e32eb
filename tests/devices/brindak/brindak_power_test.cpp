// Board power of both generations as the device sees it: the item requests of each power-on
// and power-off, in order, with steps that fail, regulators that need a second try, the power
// negotiation with and without an external supply, and regulators that are already on.
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brindak_fixture.hpp"
#include "vexo/board.h"

namespace brindak_test {
namespace {

using Lines = std::vector<std::string>;

// Puts runs of requests together in the order given. The expected sequences are built from shared
// runs, so a row spells out only the part where it departs from the normal course, and a row that
// ends in a failure simply leaves out the later runs. The whole list is then compared with
// Requests(), which makes order, repeats and refusals all count.
Lines Join(std::initializer_list<Lines> parts) {
    Lines out;
    for (const Lines& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The older board's read-out power-on, from the regulators on.
const Lines kV2Regulators = {"DC_1V0=1", "DC_1V8=1", "DC_2V5=1", "DC_3V3=1"};
// The outputs and the clock go off before the supply is touched. Refusals of "DETECTOR_EN" and
// "MAIN_CLK" here are passed over, while a refused "TUSB322" ends the power-on before any
// regulator is switched.
const Lines kV2Start = {"DETECTOR_EN=0", "GPIF_EN=0", "MAIN_CLK=0", "TUSB322", "MAIN_PWR_RESET"};
const Lines kV2End = {"DDR_PWR_EN=1", "FPGA_CONF", "MAIN_CLK=1", "GPIF_EN=1", "XSPI_INIT", "XADC_INIT"};

// The newer boards also switch off bias and Peltier first. "TUSB322" is not part of this run,
// because its result decides which requests follow.
const Lines kV3Start = {"BIAS=0", "PELTIER=0", "DETECTOR_EN=0", "GPIF_EN=0", "MAIN_CLK=0"};
// The regulators are read until one is found off. After a fresh start that is the first, so one
// read is enough to choose the full course: reset, four regulators, FPGA configuration.
const Lines kV3FreshPower = {"DC_1V0?", "MAIN_PWR_RESET", "DC_1V0=1", "DC_1V8=1", "DC_2V5=1", "DC_3V3=1",
                             "DDR_PWR_EN=0", "FPGA_CONF"};
// Both clock setups are sent before the clock starts. They are the ones that the pacer options
// "clock-input:internal-200-mhz" and "clock-output:no" send, so a power-on brings back these two
// defaults. Unlike on the older board, "GPIF_EN" comes before the clock.
const Lines kV3End = {"GPIF_EN=1", "MAIN_CLK_SETUP [60 00 1E 00 08 04 19 00 02 00 02 00]", "MAIN_CLK_SETUP [80 00 04 00]",
                      "MAIN_CLK=1", "XSPI_INIT", "XADC_INIT"};

// One power call on one board: the state it starts from, the requests it must send and its return
// code. The name appears only in the trace of a failure.
struct Sequence {
    const char* name;
    bool v3;              // the newer boards (types 2, 4, 5, 6) or the older one (type 1)
    const char* board;
    bool power_on;
    // Runs on the opened device before the call.
    std::function<void(vexo_emu::Device&)> prepare;
    Lines requests;
    int code;
};

class PowerSequences : public BrindakDevice {};

// Three kinds of step can be told apart in these rows. A try step may be refused and the sequence
// goes on, still returning 0. A regulator gets a second try, and a second refusal ends the
// power-on with -1 at that point. The power negotiation is not repeated: the older board gives up
// at once, the newer ones first ask for an external supply.
const Sequence kSequences[] = {
    {"v2_bndk_on", false, "BNDK", true, {}, Join({kV2Start, kV2Regulators, kV2End}), 0},
    {"v2_bndk_on_try_steps_fail", false, "BNDK", true,
     [](vexo_emu::Device& d) {
         FailState(d, "DETECTOR_EN", -1);
         // The fault matches the item and not the value, so it must last for one request only;
         // otherwise it would also hit "MAIN_CLK=1" near the end of the power-on.
         FailState(d, "MAIN_CLK", 1);
     },
     Join({{"DETECTOR_EN=0 !", "GPIF_EN=0", "MAIN_CLK=0 !", "TUSB322", "MAIN_PWR_RESET"}, kV2Regulators, kV2End}), 0},
    {"v2_bndk_on_regulator_second_try", false, "BNDK", true,
     [](vexo_emu::Device& d) { FailState(d, "DC_2V5", 1); },
     Join({kV2Start, {"DC_1V0=1", "DC_1V8=1", "DC_2V5=1 !", "DC_2V5=1", "DC_3V3=1"}, kV2End}), 0},
    {"v2_bndk_on_regulator_fails_twice", false, "BNDK", true,
     [](vexo_emu::Device& d) { FailState(d, "DC_1V8", -1); },
     Join({kV2Start, {"DC_1V0=1", "DC_1V8=1 !", "DC_1V8=1 !"}}), -1},
    {"v2_bndk_on_power_negotiation_fails", false, "BNDK", true,
     [](vexo_emu::Device& d) { FailCommand(d, "TUSB322"); },
     {"DETECTOR_EN=0", "GPIF_EN=0", "MAIN_CLK=0", "TUSB322 !"}, -1},
    {"v2_malquin_on", false, "MALQUIN", true, {}, {"DETECTOR_EN=1"}, 0},
    {"v2_bndk_off", false, "BNDK", false, {},
     {"GPIF_EN=0", "MAIN_CLK=0", "DDR_PWR_EN=0", "DC_3V3=0", "DC_2V5=0", "DC_1V8=0", "DC_1V0=0"}, 0},
    {"v2_malquin_off", false, "MALQUIN", false, {}, {"DETECTOR_EN=0"}, 0},

    {"v3_bndk_on", true, "BNDK", true, {}, Join({kV3Start, {"TUSB322"}, kV3FreshPower, kV3End}), 0},
    {"v3_bndk_on_regulators_already_on", true, "BNDK", true,
     [](vexo_emu::Device& d) {
         // With all four regulators on, each is read once, and neither the reset nor the switching
         // is sent. "FPGA_RECONF" with 1 takes the place of "FPGA_CONF", and the end of the
         // sequence is unchanged.
         for (const char* s : {"DC_1V0", "DC_1V8", "DC_2V5", "DC_3V3"}) d.Items().SetStateValue(s, 1);
     },
     Join({kV3Start, {"TUSB322", "DC_1V0?", "DC_1V8?", "DC_2V5?", "DC_3V3?", "FPGA_RECONF [01 00 00 00]"}, kV3End}), 0},
    {"v3_bndk_on_external_supply", true, "BNDK", true,
     [](vexo_emu::Device& d) {
         // The negotiation is refused, but the external supply reads as present, so the power-on
         // continues as usual. The next row leaves that state at its default and ends with -1
         // after the same read.
         FailCommand(d, "TUSB322");
         d.Items().SetStateValue("EXTERNAL_SUPPLY", 1);
     },
     Join({kV3Start, {"TUSB322 !", "EXTERNAL_SUPPLY?"}, kV3FreshPower, kV3End}), 0},
    {"v3_bndk_on_no_external_supply", true, "BNDK", true,
     [](vexo_emu::Device& d) { FailCommand(d, "TUSB322"); },
     Join({kV3Start, {"TUSB322 !", "EXTERNAL_SUPPLY?"}}), -1},
    {"v3_bndk_on_regulator_fails_twice", true, "BNDK", true,
     [](vexo_emu::Device& d) { FailState(d, "DC_3V3", -1); },
     Join({kV3Start, {"TUSB322", "DC_1V0?", "MAIN_PWR_RESET", "DC_1V0=1", "DC_1V8=1", "DC_2V5=1", "DC_3V3=1 !",
                      "DC_3V3=1 !"}}),
     -1},
    {"v3_bndk_on_try_steps_fail", true, "BNDK", true,
     [](vexo_emu::Device& d) {
         FailState(d, "BIAS", 1);
         // One refusal is used up by "GPIF_EN=0", which lets "GPIF_EN=1" through later in the
         // sequence.
         FailState(d, "GPIF_EN", 1);
     },
     Join({{"BIAS=0 !", "PELTIER=0", "DETECTOR_EN=0", "GPIF_EN=0 !", "MAIN_CLK=0", "TUSB322"}, kV3FreshPower, kV3End}),
     0},
    {"v3_zuq_on", true, "ZUQ", true, {},
     {"BIAS_DAC_RESET", "IO_EXP_INIT", "ADC_INIT", "TSENS_RESET", "PELTIER=35", "DETECTOR_EN=1"}, 0},
    {"v3_bndk_off", true, "BNDK", false, {},
     {"BIAS=0", "DETECTOR_EN=0", "PELTIER=0", "MAIN_CLK=0", "GPIF_EN=0", "FPGA_RECONF [00 00 00 00]"}, 0},
    {"v3_bndk_off_try_steps_fail", true, "BNDK", false,
     [](vexo_emu::Device& d) {
         // A power-off carries on past refusals: the steps after the Peltier are still sent, and
         // even a refused last command leaves the return code at 0.
         FailState(d, "PELTIER", -1);
         FailCommand(d, "FPGA_RECONF");
     },
     {"BIAS=0", "DETECTOR_EN=0", "PELTIER=0 !", "MAIN_CLK=0", "GPIF_EN=0", "FPGA_RECONF [00 00 00 00] !"}, 0},
    {"v3_zuq_off", true, "ZUQ", false, {}, {"BIAS=0", "DETECTOR_EN=0"}, 0},
    {"v3_zuq_off_bias_fails", true, "ZUQ", false,
     [](vexo_emu::Device& d) { FailState(d, "BIAS", -1); }, {"BIAS=0 !", "DETECTOR_EN=0"}, 0},
};

// Each row runs on a newly opened device for each type of its generation, so no regulator left on
// by one row can change the course of the next.
TEST_F(PowerSequences, EachBoardOfEachTypeSendsItsSequence) {
    for (const Sequence& s : kSequences) {
        for (int type : kFirstFamily) {
            // Skips a type whose generation is not the row's. Type 5 with an older-board row gives
            // true != false and is skipped; type 1 gives false != false and runs. Older rows
            // therefore run once and newer ones four times.
            if ((type != 1) != s.v3) continue;
            SCOPED_TRACE(std::string(s.name) + " type " + std::to_string(type));
            vexo_emu::Device& device = Open(type);
            if (s.prepare) s.prepare(device);
            device.ClearControlLog();
            const int code = s.power_on ? vexo_board_power_on(ctx_, s.board) : vexo_board_power_off(ctx_, s.board);
            EXPECT_EQ(code, s.code) << LastError();
            // For rows that fail, this also proves that nothing more was sent after the failing
            // step.
            EXPECT_EQ(Requests(), s.requests);
        }
    }
}

TEST_F(PowerSequences, PoweredStatesReadBackAndUnknownBoardsAreRefused) {
    for (int type : kFirstFamily) {
        SCOPED_TRACE(type);
        Open(type);
        const char* detector = type == 1 ? "MALQUIN" : "ZUQ";
        // Starts from -1, so a call that reports success without writing a state matches neither 0
        // nor 1.
        auto powered = [&](const char* board) {
            int on = -1;
            EXPECT_EQ(vexo_board_is_powered(ctx_, board, &on), 0) << LastError();
            return on;
        };
        EXPECT_EQ(powered("BNDK"), 0);
        EXPECT_EQ(powered(detector), 0);
        // The main board goes on before the detector board and off after it. These calls stop the
        // test on failure, because the states read afterwards depend on them.
        ASSERT_EQ(vexo_board_power_on(ctx_, "BNDK"), 0) << LastError();
        ASSERT_EQ(vexo_board_power_on(ctx_, detector), 0) << LastError();
        EXPECT_EQ(powered("BNDK"), 1);
        EXPECT_EQ(powered(detector), 1);
        ASSERT_EQ(vexo_board_power_off(ctx_, detector), 0) << LastError();
        EXPECT_EQ(powered(detector), 0);
        ASSERT_EQ(vexo_board_power_off(ctx_, "BNDK"), 0) << LastError();
        EXPECT_EQ(powered("BNDK"), 0);

        int on = -1;
        // Only power-on has a text of its own on type 1; power-off and the state query answer with
        // the same words on each type.
        EXPECT_EQ(OutcomeOf(ctx_, vexo_board_power_on(ctx_, "NONE")),
                  (Outcome{-3, type == 1 ? "Board id is invalid" : "Board id out of range"}));
        EXPECT_EQ(OutcomeOf(ctx_, vexo_board_power_off(ctx_, "NONE")), (Outcome{-3, "Board id out of range"}));
        EXPECT_EQ(OutcomeOf(ctx_, vexo_board_is_powered(ctx_, "NONE", &on)), (Outcome{-3, "Board id out of range"}));
        // The other generation's detector board is not this model's.
        EXPECT_EQ(vexo_board_is_powered(ctx_, type == 1 ? "ZUQ" : "MALQUIN", &on), -3);
    }
}

TEST_F(PowerSequences, AnUnreadableDetectorEnableReadsAsUnpoweredOnTheNewerBoards) {
    for (int type : {2, 4, 5, 6}) {
        SCOPED_TRACE(type);
        Open(type);
        device_->Items().SetStateValue("DETECTOR_EN", 1);
        // The device holds 1 but refuses to report it, so the 0 expected below must come from how
        // the library treats the failed read, which it also does not pass on as an error.
        FailState(*device_, "DETECTOR_EN");
        int on = -1;
        EXPECT_EQ(vexo_board_is_powered(ctx_, "ZUQ", &on), 0) << LastError();
        EXPECT_EQ(on, 0);
    }
}

}  // namespace
}  // namespace brindak_test

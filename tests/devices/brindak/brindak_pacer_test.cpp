// External synchronisation of the newer boards: what each of the 16 options sends, bit options
// that write only a change, and the clock input that may not change under a powered detector.
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brindak_fixture.hpp"
#include "vexo/pacer.h"

namespace brindak_test {
namespace {

using Lines = std::vector<std::string>;

// Both strings are in the form that Requests() prints. The two settings differ in three of their
// twelve bytes, at offsets 0, 4 and 8. The internal one is also what a power-on of the newer
// boards sends, so a change to it concerns the power test too.
const char kInternal[] = "MAIN_CLK_SETUP [60 00 1E 00 08 04 19 00 02 00 02 00]";
const char kExternal[] = "MAIN_CLK_SETUP [78 00 1E 00 02 04 19 00 03 00 02 00]";

// One option string with the device state it starts from, the requests it must send and the code
// it must return. An empty `prepare` leaves the state as it is after the open.
struct Option {
    const char* option;
    std::function<void(vexo_emu::Device&)> prepare;
    Lines requests;
    int code;
};

// Two options share each state word: bit 0 of "READY_IO_EN" is ready-in and bit 1 is ready-out,
// and "SYNC_IO_ACT_LOW" holds input and output polarity the same way. The word is read first so
// that the other bit survives: from 3, "ready-in:no" writes 2 and "ready-out:no" writes 1. If the
// bit already has the wanted value, the read is the only request. A clock-input change stops the
// clock, sends the setup and starts the clock again.
const Option kOptions[] = {
    {"trigger-out:no", {}, {"TRIG_O_DISABLE"}, 0},
    {"trigger-out:level", {}, {"TRIG_O_LEVEL"}, 0},
    {"trigger-out:edge", {}, {"TRIG_O_EDGE"}, 0},
    {"trigger-out:1pulse", {}, {"TRIG_O_1PULSE"}, 0},
    {"ready-in:no", [](vexo_emu::Device& d) { d.Items().SetStateValue("READY_IO_EN", 3); },
     {"READY_IO_EN?", "READY_IO_EN=2"}, 0},
    {"ready-in:no", {}, {"READY_IO_EN?"}, 0},
    {"ready-in:yes", {}, {"READY_IO_EN?", "READY_IO_EN=1"}, 0},
    {"ready-in:yes", [](vexo_emu::Device& d) { d.Items().SetStateValue("READY_IO_EN", 1); }, {"READY_IO_EN?"}, 0},
    {"ready-out:no", [](vexo_emu::Device& d) { d.Items().SetStateValue("READY_IO_EN", 3); },
     {"READY_IO_EN?", "READY_IO_EN=1"}, 0},
    {"ready-out:yes", {}, {"READY_IO_EN?", "READY_IO_EN=2"}, 0},
    {"input-polarity:active-high", [](vexo_emu::Device& d) { d.Items().SetStateValue("SYNC_IO_ACT_LOW", 1); },
     {"SYNC_IO_ACT_LOW?", "SYNC_IO_ACT_LOW=0"}, 0},
    {"input-polarity:active-low", {}, {"SYNC_IO_ACT_LOW?", "SYNC_IO_ACT_LOW=1"}, 0},
    {"output-polarity:active-high", [](vexo_emu::Device& d) { d.Items().SetStateValue("SYNC_IO_ACT_LOW", 3); },
     {"SYNC_IO_ACT_LOW?", "SYNC_IO_ACT_LOW=1"}, 0},
    {"output-polarity:active-low", {}, {"SYNC_IO_ACT_LOW?", "SYNC_IO_ACT_LOW=2"}, 0},
    {"clock-output:no", {}, {"MAIN_CLK_SETUP [80 00 04 00]", "MAIN_CLK=1"}, 0},
    {"clock-output:yes", {}, {"MAIN_CLK_SETUP [00 00 04 00]", "MAIN_CLK=1"}, 0},
    {"clock-input:internal-200-mhz", {}, {"DETECTOR_EN?", "MAIN_CLK=0", kInternal, "MAIN_CLK=1"}, 0},
    {"clock-input:external-40-mhz", {}, {"DETECTOR_EN?", "MAIN_CLK=0", kExternal, "MAIN_CLK=1"}, 0},
    // A powered detector refuses the change before any request that touches the clock.
    {"clock-input:external-40-mhz", [](vexo_emu::Device& d) { d.Items().SetStateValue("DETECTOR_EN", 1); },
     {"DETECTOR_EN?"}, -1},
    {"clock-input:internal-200-mhz", [](vexo_emu::Device& d) { d.Items().SetStateValue("DETECTOR_EN", 1); },
     {"DETECTOR_EN?"}, -1},
    // A detector enable that cannot be read lets the change go ahead.
    {"clock-input:external-40-mhz",
     [](vexo_emu::Device& d) {
         // The value 1 would refuse the change if it could be read, so success in this row can
         // only come from the failed read.
         d.Items().SetStateValue("DETECTOR_EN", 1);
         FailState(d, "DETECTOR_EN");
     },
     {"DETECTOR_EN? !", "MAIN_CLK=0", kExternal, "MAIN_CLK=1"}, 0},
    {"clock-input:none", {}, {}, -3},
    {"ready-in", {}, {}, -3},
};

class ExternalSync : public BrindakDevice {};

// A new device is opened for each pair of type and option, because a bit left set by one row would
// turn the next row's write into a read only.
TEST_F(ExternalSync, EachOptionSendsItsRequests) {
    for (int type : {2, 4, 5, 6}) {
        for (const Option& o : kOptions) {
            SCOPED_TRACE(std::string(o.option) + " type " + std::to_string(type));
            vexo_emu::Device& device = Open(type);
            if (o.prepare) o.prepare(device);
            // Clearing after `prepare` keeps whatever it caused out of the comparison.
            device.ClearControlLog();
            EXPECT_EQ(vexo_pacer_option_select(ctx_, o.option), o.code) << LastError();
            EXPECT_EQ(Requests(), o.requests);
        }
    }
}

// The second call finds the bit that the first one set on the device, so it reads and writes
// nothing. The rest pins the order of the option list, which callers address by index.
TEST_F(ExternalSync, ReadyInTwiceSendsOneSetAndTheListHasSixteenOptions) {
    Open(5);
    ASSERT_EQ(vexo_pacer_option_select(ctx_, "ready-in:yes"), 0) << LastError();
    ASSERT_EQ(vexo_pacer_option_select(ctx_, "ready-in:yes"), 0) << LastError();
    EXPECT_EQ(Requests(), (Lines{"READY_IO_EN?", "READY_IO_EN=1", "READY_IO_EN?"}));
    int count = -1;
    ASSERT_EQ(vexo_pacer_option_count(ctx_, &count), 0) << LastError();
    // An assertion that stops the test, since ids[5], front() and back() below need a filled list.
    ASSERT_EQ(count, 16);
    Lines ids;
    for (int i = 0; i < count; ++i) {
        const char* id = nullptr;
        ASSERT_EQ(vexo_pacer_option_id(ctx_, i, &id), 0) << LastError();
        ids.push_back(id);
    }
    EXPECT_EQ(ids.front(), "trigger-out:no");
    // The four trigger-out options take indexes 0 to 3 and "ready-in:no" takes 4.
    EXPECT_EQ(ids[5], "ready-in:yes");
    EXPECT_EQ(ids.back(), "clock-input:external-40-mhz");
    const char* id = nullptr;
    EXPECT_EQ(OutcomeOf(ctx_, vexo_pacer_option_id(ctx_, 16, &id)), (Outcome{-3, "External sync option out of range"}));
    // An unknown name gives the same code and text as an index past the end.
    EXPECT_EQ(OutcomeOf(ctx_, vexo_pacer_option_select(ctx_, "x")), (Outcome{-3, "External sync option out of range"}));
}

}  // namespace
}  // namespace brindak_test

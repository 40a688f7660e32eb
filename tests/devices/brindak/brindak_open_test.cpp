// Opening each first-family type through the C interface: the model reads the item lists,
// registers its monitors and reads the USB firmware version, and lists its boards, chips,
// build revisions and memories.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brindak_fixture.hpp"
#include "vexo/board.h"
#include "vexo/buildrev.h"
#include "vexo/chip.h"
#include "vexo/chip_dac.h"
#include "vexo/chip_sensedac.h"
#include "vexo/flash.h"
#include "vexo/monitor.h"
#include "vexo/threshold.h"

namespace brindak_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The lists one device type must report after an open. They are compared as vectors, so the order
// counts as well as the names: callers reach these entries by index. One table row becomes one
// parameter of the Opening tests, and both tests run for each type.
struct Type {
    int type;
    std::vector<std::string> boards;
    std::vector<std::string> monitors;
    std::vector<std::string> memories;
};

const std::vector<std::string> kMonitorsV2 = {"U_FPGA_VCCAUX", "U_FPGA_VCCINT", "U_FPGA_VCCBRAM", "I_DC_1V0", "I_DC_1V8",
                                              "I_DC_2V5",      "I_DC_3V3",      "T_FPGA",         "U_TPX_DAC_OUT"};
// The first nine entries repeat kMonitorsV2 in the same order and the six extra monitors follow,
// so an index below 9 means the same monitor on each type.
const std::vector<std::string> kMonitorsV3 = {"U_FPGA_VCCAUX", "U_FPGA_VCCINT", "U_FPGA_VCCBRAM", "I_DC_1V0", "I_DC_1V8",
                                              "I_DC_2V5",      "I_DC_3V3",      "T_FPGA",         "U_TPX_DAC_OUT",
                                              "I_BIAS",        "U_BIAS",        "I_PELT",         "U_PELT",
                                              "U_VMON",        "T_SENS"};
const std::vector<std::string> kThreeMemories = {"i2c0-eeprom", "i2c0-eeprom-security", "spi0-flash"};
const std::vector<std::string> kFiveMemories = {"i2c0-eeprom", "i2c0-eeprom-security", "i2c0-eeprom-if",
                                                "i2c0-eeprom-if-security", "spi0-flash"};

// The rows copy the lists above when the program starts. Objects in one source file are
// initialised in the order they are defined, so this table has to stay below them.
const Type kTypes[] = {
    {1, {"BNDK", "MALQUIN"}, kMonitorsV2, kThreeMemories}, {2, {"BNDK", "ZUQ"}, kMonitorsV3, kThreeMemories},
    {4, {"BNDK", "ZUQ"}, kMonitorsV3, kThreeMemories},     {5, {"BNDK", "ZUQ"}, kMonitorsV3, kFiveMemories},
    {6, {"BNDK", "ZUQ"}, kMonitorsV3, kFiveMemories},
};

class Opening : public BrindakDevice, public ::testing::WithParamInterface<Type> {
protected:
    // Walks a pair of C functions, one giving the count and one the id at an index. The count
    // starts at -1, so a failed count call gives an empty list and no loop. A null id is stored as
    // "<null>", since a std::string must not be built from a null pointer.
    template <typename Count, typename Id>
    std::vector<std::string> List(Count count_of, Id id_of) {
        int count = -1;
        EXPECT_EQ(count_of(ctx_, &count), 0) << LastError();
        std::vector<std::string> ids;
        for (int i = 0; i < count; ++i) {
            const char* id = nullptr;
            EXPECT_EQ(id_of(ctx_, i, &id), 0) << LastError();
            ids.push_back(id ? id : "<null>");
        }
        return ids;
    }
};

TEST_P(Opening, ListsBoardsMonitorsRevisionsAndMemories) {
    const Type& t = GetParam();
    Open(t.type);
    EXPECT_EQ(List(vexo_board_count, vexo_board_id), t.boards);
    EXPECT_EQ(List(vexo_mon_count, vexo_mon_id), t.monitors);
    EXPECT_EQ(List(vexo_flash_count, vexo_flash_id), t.memories);
    EXPECT_THAT(List(vexo_build_rev_count, vexo_build_rev_id), ElementsAre("USB", "FPGA"));
    const char* id = nullptr;
    // With two boards, index 2 is the first one past the end. The memory and build revision checks
    // below use the same boundary, the memory one taken from the row because the types have three
    // or five.
    EXPECT_EQ(OutcomeOf(ctx_, vexo_board_id(ctx_, 2, &id)), (Outcome{-3, "Board id out of range"}));
    EXPECT_EQ(OutcomeOf(ctx_, vexo_flash_id(ctx_, static_cast<int>(t.memories.size()), &id)),
              (Outcome{-3, "Flash index out of range"}));
    EXPECT_EQ(OutcomeOf(ctx_, vexo_build_rev_id(ctx_, 2, &id)), (Outcome{-3, "BUILD rev index is out of range"}));
    // Nothing about the chip is known before a refresh.
    int count = -1;
    EXPECT_EQ(vexo_chip_count(ctx_, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(vexo_chip_dac_count(ctx_, &count), 0);
    EXPECT_EQ(count, 0);
    // The fixture's Close ignores the result of closing, so it is checked here. TearDown then
    // finds the device no longer open and only deletes the context.
    EXPECT_EQ(vexo_dev_close(ctx_), 0) << LastError();
}

TEST_P(Opening, ReadsTheItemListsAndTheUsbVersionOnly) {
    // The log is cleared before the open and kept afterwards, so it holds what the open itself
    // sent.
    vexo_emu::Device& device = Open(GetParam().type, [](vexo_emu::Device& d) { d.ClearControlLog(); }, true);
    // The older board reads the bias block only when both boards are on; the emulator starts off.
    const std::vector<std::string> v2 = {"DC_1V0?"};
    // The older type reads "DC_1V0" as off and stops there, which leaves a single request; the
    // others send no item request that Requests() reports.
    EXPECT_EQ(Requests(), GetParam().type == 1 ? v2 : std::vector<std::string>{});
    std::size_t version_reads = 0;
    // Requests() drops request 0x02, so the version reads have to be counted in the raw log.
    for (const auto& r : device.ControlLog())
        if (r.setup.request == 0x02 && r.setup.value == 2) ++version_reads;
    EXPECT_EQ(version_reads, 1u) << "only \"AppCode\" is read at open";
}

INSTANTIATE_TEST_SUITE_P(FirstFamily, Opening, ::testing::ValuesIn(kTypes),
                         [](const auto& info) { return "type" + std::to_string(info.param.type); });

}  // namespace
}  // namespace brindak_test

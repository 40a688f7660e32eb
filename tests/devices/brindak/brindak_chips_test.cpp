// Chip refresh and build revisions of every first-family type: the requests of a refresh (also
// when the shutter stop times out), the chip identifier from the e-fuse, the DAC, sense-DAC and
// threshold lists, and version texts that stay valid while the device is open.
#include <cstring>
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
#include "vexo/threshold.h"

namespace brindak_test {
namespace {

using ::testing::ElementsAreArray;

const std::vector<std::string> kRefresh = {"TPX_SHUT_STOP",   "TPX_RESET",     "TPX_CHAN_EN=255", "TPX_ALIGN_CLK",
                                           "TPX_DEFAULT_DAC", "TPX_RESET_SEQ", "TPX_EFUSE_0?"};

// Without the chip's own configuration file in the working directory a refresh ends with the
// default matrix (every byte 0x21): the 4-byte header, 128 blocks of 384 bytes, then the
// read-back request.
std::vector<std::string> RefreshRequests() {
    std::vector<std::string> requests = kRefresh;
    requests.push_back("TPX_LOAD_PXCONF [00 00 00 00]");
    std::string block = "TPX_LOAD_PXCONF [21";
    for (int i = 1; i < 384; ++i) block += " 21";
    block += "]";
    requests.insert(requests.end(), 128, block);
    requests.push_back("TPX_READ_PXCONF");
    return requests;
}

class Chips : public BrindakDevice {
protected:
    int Count(int (*count_of)(vexo_ctx_t*, int*)) {
        int n = -1;
        EXPECT_EQ(count_of(ctx_, &n), 0) << LastError();
        return n;
    }
    std::string ChipId(int index) {
        const char* id = nullptr;
        return vexo_chip_id(ctx_, index, &id) == 0 && id ? id : "<" + LastError() + ">";
    }
    std::size_t VersionReads() const {
        std::size_t n = 0;
        for (const auto& r : device_->ControlLog())
            if (r.setup.request == 0x02 && r.setup.value == 2) ++n;
        return n;
    }
    std::string Revision(const char* id, const char** held = nullptr) {
        const char* text = nullptr;
        if (vexo_build_rev_string(ctx_, id, &text) != 0 || !text) return "<" + LastError() + ">";
        if (held) *held = text;
        return text;
    }
};

TEST_F(Chips, RefreshFindsTheChipOfTheEfuseWithItsDacsAndThreshold) {
    for (int type : kFirstFamily) {
        SCOPED_TRACE(type);
        Open(type);
        for (int round = 0; round < 2; ++round) {
            device_->ClearControlLog();
            ASSERT_EQ(vexo_chip_refresh(ctx_), 0) << LastError();
            EXPECT_EQ(Requests(), RefreshRequests());
            EXPECT_EQ(Count(vexo_chip_count), 1);
            EXPECT_EQ(ChipId(0), kChipId);
            // A second refresh replaces the lists instead of adding to them.
            EXPECT_EQ(Count(vexo_chip_dac_count), 18);
            EXPECT_EQ(Count(vexo_chip_sense_dac_count), 23);
            EXPECT_EQ(Count(vexo_chip_threshold_count), 1);
        }
        // The FPGA version is read by the first refresh only.
        device_->ClearControlLog();
        ASSERT_EQ(vexo_chip_refresh(ctx_), 0) << LastError();
        EXPECT_EQ(VersionReads(), 0u);
        const char* id = nullptr;
        EXPECT_EQ(vexo_chip_id(ctx_, 1, &id), -3);
        EXPECT_EQ(vexo_chip_id(ctx_, -1, &id), -3);
        int value = -1;
        EXPECT_EQ(vexo_chip_dac_value_get(ctx_, "0:Ikrum", &value), 0) << LastError();
        EXPECT_EQ(value, 10);
    }
}

TEST_F(Chips, RefreshGoesOnWhenTheShutterStopTimesOut) {
    for (int type : kFirstFamily) {
        SCOPED_TRACE(type);
        vexo_emu::Device& device = Open(type);
        // The firmware takes the command but does not report its end within the 2 ms the
        // model grants it: the status probe that follows goes unanswered.
        device.NoReply({.request = 0x00}, 1);
        ASSERT_EQ(vexo_chip_refresh(ctx_), 0) << LastError();
        EXPECT_EQ(Requests(), RefreshRequests());
        std::size_t silent = 0;
        for (const auto& r : device.ControlLog())
            if (r.setup.request == 0x00 && r.outcome == vexo_emu::ControlReply::Kind::kNoReply) ++silent;
        EXPECT_EQ(silent, 1u);
        EXPECT_EQ(ChipId(0), kChipId);
    }
}

TEST_F(Chips, AFailingResetFailsTheRefreshAndLeavesNoChip) {
    vexo_emu::Device& device = Open(5);
    ASSERT_EQ(vexo_chip_refresh(ctx_), 0) << LastError();
    FailCommand(device, "TPX_RESET");
    EXPECT_EQ(vexo_chip_refresh(ctx_), -1);
    EXPECT_EQ(Count(vexo_chip_count), 0);
    EXPECT_EQ(Count(vexo_chip_dac_count), 0);
}

TEST_F(Chips, BuildRevisionsAreReadWhenFirstNeededAndStayValidUntilClose) {
    for (int type : kFirstFamily) {
        SCOPED_TRACE(type);
        vexo_emu::Device& device = Open(type);
        EXPECT_EQ(Revision("USB"), vexo_emu::BrindakDefaults::kAppCode);
        EXPECT_EQ(VersionReads(), 0u) << "the USB version was read at open";
        const char* first = nullptr;
        EXPECT_EQ(Revision("FPGA", &first), vexo_emu::BrindakDefaults::kFpga);
        EXPECT_GE(VersionReads(), 1u);
        device.ClearControlLog();
        EXPECT_EQ(Revision("FPGA"), vexo_emu::BrindakDefaults::kFpga);
        EXPECT_EQ(VersionReads(), 0u) << "read once";

        // Power-on reads the FPGA version again; the text a caller holds stays as it was.
        device.Items().SetVersionText("Brindak", "9.9.9");
        ASSERT_EQ(vexo_board_power_on(ctx_, "BNDK"), 0) << LastError();
        EXPECT_STREQ(first, vexo_emu::BrindakDefaults::kFpga);
        EXPECT_EQ(Revision("FPGA"), "9.9.9");
        EXPECT_STREQ(first, vexo_emu::BrindakDefaults::kFpga);

        const char* text = nullptr;
        EXPECT_EQ(OutcomeOf(ctx_, vexo_build_rev_string(ctx_, "DDR", &text)),
                  (Outcome{-3, "BUILD rev id is out of range"}));
    }
}

}  // namespace
}  // namespace brindak_test

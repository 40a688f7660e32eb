// The bias supply of both generations and the newer boards' cooling: the older board's
// parameter block (read from its SPI memory when the detector board is powered), the DAC codes
// its coefficients give, and the newer boards' set points through their items. Every value a
// caller gives is checked before it is converted, so none reaches an undefined conversion (the
// sanitizer run stops at one) and a refused value sends nothing.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brindak_fixture.hpp"
#include "test_kit/log_capture.hpp"
#include "vexo/bias.h"
#include "vexo/board.h"
#include "vexo/cooling.h"

namespace brindak_test {
namespace {

using Record = vexo_emu::BiasMemory::Record;
using vexo_emu::BiasMemory;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The default block's records with some replaced, dropped (null value) or added.
std::vector<Record> Records(std::vector<Record> changes = {}) {
    std::vector<Record> records = {
        {"BiasMax", BiasMemory::Float(BiasMemory::kBiasMax), 4},
        {"BiasMin", BiasMemory::Float(BiasMemory::kBiasMin), 4},
        {"BiasSetA", BiasMemory::Float(BiasMemory::kBiasSetA), 4},
        {"BiasSetB", BiasMemory::Float(BiasMemory::kBiasSetB), 4},
        {"BiasVoltA", BiasMemory::Float(BiasMemory::kBiasVoltA), 4},
        {"BiasVoltB", BiasMemory::Float(BiasMemory::kBiasVoltB), 4},
        {"BiasVoltChannel", {BiasMemory::kBiasVoltChannel}, 1},
    };
    for (Record& change : changes) {
        bool replaced = false;
        for (auto it = records.begin(); it != records.end(); ++it)
            if (std::string(it->name) == change.name) {
                if (change.value.empty() && change.size == 0xFF)
                    records.erase(it);
                else
                    *it = change;
                replaced = true;
                break;
            }
        if (!replaced) records.push_back(change);
    }
    return records;
}
const Record Drop(const char* name) { return {name, {}, 0xFF}; }

class OlderBoardBias : public BrindakDevice {
protected:
    // Opens type 1 with `block` in the parameter memory and powers the detector board, which
    // reads it.
    void PowerWithBlock(const std::vector<std::uint8_t>& block,
                        const std::function<void(vexo_emu::Device&)>& fault = {}) {
        vexo_emu::Device& device = Open(1, [&](vexo_emu::Device& d) {
            d.BiasMemory().Erase();
            d.BiasMemory().Write(0, block);
        });
        if (fault) fault(device);
        ASSERT_EQ(vexo_board_power_on(ctx_, "MALQUIN"), 0) << LastError();
        device.ClearFaults();
        device.SetVendorHandler({});
        device.ClearControlLog();
    }
    std::pair<float, float> Range() {
        float min = -1, max = -1;
        EXPECT_EQ(vexo_bias_range(ctx_, "0", &min, &max), 0) << LastError();
        return {min, max};
    }
    std::vector<std::uint8_t> Codes() { return device_->BiasDac().Codes(); }
};

struct BlockCase {
    const char* name;
    std::vector<std::uint8_t> block;
    // Makes the read of the block fail.
    std::function<void(vexo_emu::Device&)> fault;
    const char* error;  // the ERROR line's start, "" for none
    float min, max;     // the range afterwards (NaN: not a number)
    std::uint8_t channel;  // the ADC channel the actual voltage is read from, reading 2048
    float actual;          // the actual voltage then (0: not configured, nothing read)
    bool sends;            // whether a set point reaches the DAC
};

// 2048 of 4096 over 5 V through the default block's coefficients.
constexpr float kActual = 2.5f * BiasMemory::kBiasVoltA + BiasMemory::kBiasVoltB;

// A 1,024-byte block with `name` at `at` and, when it lies inside, the size byte 1.
std::vector<std::uint8_t> WithNameAt(std::vector<std::uint8_t> block, std::size_t at, const char* name) {
    block.resize(1024, 0);
    for (std::size_t i = 0; name[i]; ++i) block[at + i] = static_cast<std::uint8_t>(name[i]);
    if (at + 29 < block.size()) block[at + 29] = 1;
    return block;
}

const BlockCase kBlocks[] = {
    {"valid", BiasMemory::DefaultBlock(), {}, "", 5.0f, 100.0f, 2, kActual, true},
    {"unreadable", BiasMemory::DefaultBlock(),
     [](vexo_emu::Device& d) { d.StallRequest({.request = 0xD5, .value = 2}, -1, 0x40); },
     "Exception thrown while reading flash memory for bias parameters: ", 0.0f, 0.0f, 2, 0.0f, false},
    // The block is read in chunks; data of a failed one are never taken for parameters.
    {"second_chunk_fails", BiasMemory::DefaultBlock(),
     [](vexo_emu::Device& d) {
         auto chunks = std::make_shared<int>(0);
         d.SetVendorHandler([chunks](const vexo_emu::SetupPacket& s, std::span<const std::uint8_t>)
                                -> std::optional<vexo_emu::ControlReply> {
             if (s.request == 0xD5 && s.value == 2 && !s.IsIn() && ++*chunks == 2)
                 return vexo_emu::ControlReply::Stall();
             return std::nullopt;
         });
     },
     "Exception thrown while reading flash memory for bias parameters: ", 0.0f, 0.0f, 2, 0.0f, false},
    {"wrong_magic", BiasMemory::Block(Records(), "IBMX"), {},
     "Flash memory doesn't have the expected format for bias parameters.", 0.0f, 0.0f, 2, 0.0f, false},
    {"size_byte_0", BiasMemory::Block(Records({{"BiasMin", BiasMemory::Float(1.0f), 0}})), {},
     // The maximum read before counts as configured, with no coefficients: code 1, no reading.
     "Parameter BiasMin not found in the SPI flash memory.", 0.0f, 100.0f, 2, 0.0f, true},
    {"size_byte_2", BiasMemory::Block(Records({{"BiasMax", BiasMemory::Float(1.0f), 2}})), {}, "", 5.0f, kNaN, 2,
     kActual, true},
    {"no_channel", BiasMemory::Block(Records({Drop("BiasVoltChannel")})), {},
     "Parameter BiasVoltChannel not found in the SPI flash memory.", 5.0f, 100.0f, 0, kActual, true},
    // The name's end is the last byte read: its size byte would lie past the 1,024-byte buffer.
    {"channel_past_the_end", WithNameAt(BiasMemory::Block(Records({Drop("BiasVoltChannel")})), 1005, "BiasVoltChannel"),
     {}, "Parameter BiasVoltChannel not found in the SPI flash memory.", 5.0f, 100.0f, 0, kActual, true},
    // The size byte is read, the value is not.
    {"channel_value_not_read", WithNameAt(BiasMemory::Block(Records({Drop("BiasVoltChannel")})), 990, "BiasVoltChannel"),
     {}, "Parameter BiasVoltChannel not found in the SPI flash memory.", 5.0f, 100.0f, 0, kActual, true},
    {"max_past_the_end", WithNameAt(BiasMemory::Block(Records({Drop("BiasMax")})), 1013, "BiasMax"), {},
     "Parameter BiasMax not found in the SPI flash memory.", 0.0f, 0.0f, 2, 0.0f, false},
};

TEST_F(OlderBoardBias, ParameterBlockCases) {
    for (const BlockCase& c : kBlocks) {
        SCOPED_TRACE(c.name);
        vexo_test::LogCapture log(vexo::log::kVerbosityError);
        PowerWithBlock(c.block, c.fault);
        const auto errors = log.Messages(vexo::log::kVerbosityError);
        if (*c.error == 0) {
            EXPECT_THAT(errors, ::testing::IsEmpty());
        } else {
            EXPECT_THAT(errors, ::testing::Contains(::testing::StartsWith(c.error)));
        }
        const auto [min, max] = Range();
        EXPECT_EQ(min, c.min);
        if (std::isnan(c.max)) {
            EXPECT_TRUE(std::isnan(max));
        } else {
            EXPECT_EQ(max, c.max);
        }
        // A broken block only warns: the bias calls still succeed.
        float volts = -1;
        device_->SpiAdc().SetChannel(c.channel, 2048);
        ASSERT_EQ(vexo_bias_get(ctx_, "0", &volts), 0) << LastError();
        EXPECT_FLOAT_EQ(volts, c.actual);
        EXPECT_EQ(vexo_bias_set(ctx_, "0", 50.0f), 0) << LastError();
        EXPECT_EQ(Codes().empty(), !c.sends) << "nothing is sent without the parameters";
    }
}

struct CodeCase {
    const char* name;
    std::vector<Record> changes;
    float volts;
    int code;  // -1: refused with -3, nothing sent
};

const CodeCase kCodes[] = {
    {"inside", {}, 50.0f, 103},           // 2 x 50 + 3 + 0.5
    {"below_minimum", {}, 1.0f, 13},      // 2 x 5 + 3 + 0.5
    {"above_maximum", {}, 150.0f, 203},   // 2 x 100 + 3 + 0.5
    {"negative_code", {{"BiasSetB", BiasMemory::Float(-20.0f), 4}}, 5.0f, 1},
    {"code_between_1_and_2", {{"BiasSetB", BiasMemory::Float(-20.0f), 4}}, 10.6f, 1},
    {"code_2", {{"BiasSetB", BiasMemory::Float(-20.0f), 4}}, 11.0f, 2},
    {"above_255", {{"BiasSetA", BiasMemory::Float(3.0f), 4}}, 100.0f, 255},
    {"nan_maximum_limits_nothing", {{"BiasMax", BiasMemory::Float(0.0f), 2}}, 60.0f, 123},
    {"nan", {}, kNaN, -1},
    {"infinite", {}, kInf, -1},
    {"minus_infinite", {}, -kInf, -1},
    {"nan_coefficient", {{"BiasSetA", BiasMemory::Float(2.0f), 3}}, 50.0f, -1},
};

TEST_F(OlderBoardBias, CodesSentForRequestedVoltages) {
    for (const CodeCase& c : kCodes) {
        SCOPED_TRACE(c.name);
        PowerWithBlock(BiasMemory::Block(Records(c.changes)));
        const int result = vexo_bias_set(ctx_, "0", c.volts);
        if (c.code < 0) {
            EXPECT_EQ(result, -3);
            EXPECT_THAT(Codes(), ::testing::IsEmpty());
            EXPECT_THAT(SpiWrites(0), ::testing::IsEmpty());
        } else {
            EXPECT_EQ(result, 0) << LastError();
            EXPECT_THAT(Codes(), ::testing::ElementsAre(c.code));
        }
    }
}

TEST_F(OlderBoardBias, FailedTransfersReachTheCaller) {
    PowerWithBlock(BiasMemory::DefaultBlock());
    vexo_test::LogCapture log(vexo::log::kVerbosityError);
    device_->StallRequest({.request = 0xD5, .value = 0}, -1, 0x40);
    EXPECT_EQ(vexo_bias_set(ctx_, "0", 50.0f), -1);
    EXPECT_TRUE(log.Mentions("Exception thrown while setting bias: "));
    device_->ClearFaults();
    device_->StallRequest({.request = 0xD5, .value = 1}, -1, 0x40);
    float volts = 7;
    EXPECT_EQ(vexo_bias_get(ctx_, "0", &volts), -1);
    EXPECT_TRUE(log.Mentions("Exception thrown while getting ADC: "));
    EXPECT_TRUE(log.Mentions("Exception thrown while getting bias: "));
    device_->ClearFaults();
    ASSERT_EQ(vexo_bias_get(ctx_, "0", &volts), 0) << LastError();
    EXPECT_FLOAT_EQ(volts, 1024 * 5.0f / 4096 * BiasMemory::kBiasVoltA + BiasMemory::kBiasVoltB);
}

TEST_F(OlderBoardBias, UnpoweredBoardsLeaveTheBiasUnconfigured) {
    Open(1);
    vexo_test::LogCapture log(vexo::log::kVerbosityWarning);
    EXPECT_EQ(vexo_bias_set(ctx_, "0", 50.0f), 0) << LastError();
    float volts = -1;
    EXPECT_EQ(vexo_bias_get(ctx_, "0", &volts), 0) << LastError();
    EXPECT_EQ(volts, 0.0f);
    EXPECT_THAT(Codes(), ::testing::IsEmpty());
    EXPECT_EQ(device_->BiasMemory().Reads(), 0);
    EXPECT_TRUE(log.Has(vexo::log::kVerbosityWarning, "Bias not configured correctly, skipping."));
    const char* id = nullptr;
    EXPECT_EQ(OutcomeOf(ctx_, vexo_bias_supply_id(ctx_, 1, &id)), (Outcome{-3, "Bias id out of range"}));
}

TEST_F(OlderBoardBias, OpeningWithBothBoardsPoweredReadsTheBlock) {
    Open(1, [](vexo_emu::Device& d) {
        for (const char* s : {"DC_1V0", "DC_1V8", "DC_2V5", "DC_3V3", "MAIN_CLK", "GPIF_EN", "DETECTOR_EN"})
            d.Items().SetStateValue(s, 1);
    });
    EXPECT_GE(device_->BiasMemory().Reads(), 1);
    EXPECT_EQ(Range(), std::make_pair(5.0f, 100.0f));
}

// --- the newer boards ---

class NewerBoards : public BrindakDevice {};

struct SetPoint {
    const char* name;
    bool cooling;
    float value;
    const char* request;  // "" when refused with -3
};

const SetPoint kSetPoints[] = {
    {"bias_truncated", false, 59.9f, "BIAS=59"},
    {"bias_below_1", false, 0.9f, "BIAS=0"},
    {"bias_nan", false, kNaN, ""},
    {"bias_infinite", false, kInf, ""},
    {"bias_beyond_int", false, 3.0e9f, ""},
    {"bias_below_int", false, -3.0e9f, ""},
    {"cooling_rounded_down", true, -0.7f, "PELTIER=0"},
    {"cooling_rounded_up", true, 20.5f, "PELTIER=21"},
    {"cooling_below", true, -12.4f, "PELTIER=-11"},
    {"cooling_nan", true, kNaN, ""},
    {"cooling_infinite", true, -kInf, ""},
    {"cooling_beyond_int", true, 3.0e9f, ""},
};

TEST_F(NewerBoards, SetPointsSentAndRefused) {
    for (int type : {2, 4, 5, 6}) {
        Open(type);
        for (const SetPoint& s : kSetPoints) {
            SCOPED_TRACE(std::string(s.name) + " type " + std::to_string(type));
            device_->ClearControlLog();
            const int code =
                s.cooling ? vexo_cooling_set_desired(ctx_, "PELTIER", s.value) : vexo_bias_set(ctx_, "0", s.value);
            if (*s.request == 0) {
                EXPECT_EQ(code, -3);
                EXPECT_THAT(Requests(), ::testing::IsEmpty());
            } else {
                EXPECT_EQ(code, 0) << LastError();
                EXPECT_THAT(Requests(), ::testing::ElementsAre(s.request));
            }
        }
    }
}

TEST_F(NewerBoards, ReadingsRangesAndIds) {
    for (int type : {2, 4, 5, 6}) {
        SCOPED_TRACE(type);
        vexo_emu::Device& device = Open(type);
        float a = -1, b = -1;
        ASSERT_EQ(vexo_bias_range(ctx_, "0", &a, &b), 0) << LastError();
        EXPECT_EQ(a, 0.0f);
        EXPECT_EQ(b, 200.0f);
        ASSERT_EQ(vexo_bias_get(ctx_, "0", &a), 0) << LastError();
        EXPECT_FLOAT_EQ(a, 49.5f);
        EXPECT_EQ(OutcomeOf(ctx_, vexo_bias_get(ctx_, "1", &a)), (Outcome{-3, "Bias id out of range"}));
        const char* id = nullptr;
        EXPECT_EQ(OutcomeOf(ctx_, vexo_bias_supply_id(ctx_, 1, &id)), (Outcome{-3, "Bias id out of range"}));

        ASSERT_EQ(vexo_cooling_limits(ctx_, "PELTIER", &a, &b), 0) << LastError();
        EXPECT_EQ(a, -20.0f);
        EXPECT_EQ(b, 40.0f);
        ASSERT_EQ(vexo_cooling_get_actual(ctx_, "PELTIER", &a), 0) << LastError();
        EXPECT_FLOAT_EQ(a, 24.25f);
        // A set point of 0 is the cooler switched off.
        ASSERT_EQ(vexo_cooling_get_desired(ctx_, "PELTIER", &a), 0) << LastError();
        EXPECT_TRUE(std::isnan(a));
        device.Items().SetStateValue("PELTIER", 18);
        ASSERT_EQ(vexo_cooling_get_desired(ctx_, "PELTIER", &a), 0) << LastError();
        EXPECT_EQ(a, 18.0f);
        const char* unit = nullptr;
        ASSERT_EQ(vexo_cooling_value_unit(ctx_, "PELTIER", &unit), 0) << LastError();
        EXPECT_STREQ(unit, "DegreeCelsius");
        ASSERT_EQ(vexo_cooling_id(ctx_, 0, &id), 0) << LastError();
        EXPECT_STREQ(id, "PELTIER");
        EXPECT_EQ(OutcomeOf(ctx_, vexo_cooling_id(ctx_, 1, &id)), (Outcome{-3, "Cooling index is out of range"}));
        EXPECT_EQ(OutcomeOf(ctx_, vexo_cooling_get_actual(ctx_, "FAN", &a)), (Outcome{-3, "Cooling id is invalid"}));
        // A refused set point leaves the device's value as it was.
        EXPECT_EQ(vexo_bias_set(ctx_, "0", 250.0f), -1);
        EXPECT_EQ(device.Items().State("BIAS"), 0);
    }
}

TEST_F(NewerBoards, TheOlderBoardHasNoCooling) {
    Open(1);
    int count = -1;
    EXPECT_EQ(vexo_cooling_count(ctx_, &count), -2);
}

}  // namespace
}  // namespace brindak_test

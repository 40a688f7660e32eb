// The monitors of both generations: the firmware's ADC readings by name, and the chip's DAC
// output measured by the board's SPI ADC in five conversions, which the newer boards keep
// under its id instead of their firmware's own reading.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brindak_fixture.hpp"
#include "vexo/monitor.h"

namespace brindak_test {
namespace {

// A monitor id and the value its fetch must return. The tables below rely on the emulator's
// default readings, since the test sets none of them before the first fetches.
struct Reading {
    const char* monitor;
    float value;
};

class Monitors : public BrindakDevice {
protected:
    // The start value of -1000 lies far from any expected reading, so a fetch that writes nothing
    // also fails the caller's comparison.
    float Fetch(const char* id) {
        float value = -1000.0f;
        EXPECT_EQ(vexo_mon_fetch_value_float(ctx_, id, &value), 0) << id << ": " << LastError();
        return value;
    }
};

TEST_F(Monitors, AdcMonitorsReadTheirFirmwareItem) {
    // These eight are read on each type; the six in v3 are skipped for type 1, which does not
    // register them.
    const Reading v2[] = {{"U_FPGA_VCCAUX", 1.8f}, {"U_FPGA_VCCINT", 1.0f}, {"U_FPGA_VCCBRAM", 1.0f},
                          {"I_DC_1V0", 0.85f},     {"I_DC_1V8", 0.42f},     {"I_DC_2V5", 0.21f},
                          {"I_DC_3V3", 0.13f},     {"T_FPGA", 41.5f}};
    const Reading v3[] = {{"I_BIAS", 0.002f}, {"U_BIAS", 49.5f}, {"I_PELT", 0.7f},
                          {"U_PELT", 3.1f},   {"U_VMON", 5.02f}, {"T_SENS", 24.25f}};
    for (int type : kFirstFamily) {
        SCOPED_TRACE(type);
        vexo_emu::Device& device = Open(type);
        for (const Reading& r : v2) EXPECT_FLOAT_EQ(Fetch(r.monitor), r.value) << r.monitor;
        if (type == 1) continue;
        for (const Reading& r : v3) EXPECT_FLOAT_EQ(Fetch(r.monitor), r.value) << r.monitor;
        // The value changes after the open and after a first fetch, so a reading cached at either
        // point would fail here. It also covers a negative temperature.
        device.Items().SetAdcValue("TSENS_TEMP", -3.5f);
        EXPECT_FLOAT_EQ(Fetch("T_SENS"), -3.5f);
    }
}

TEST_F(Monitors, DacOutputIsTheFifthOfFiveSpiConversions) {
    for (int type : kFirstFamily) {
        SCOPED_TRACE(type);
        vexo_emu::Device& device = Open(type);
        // A raw count of 2048 must come out as 2.5 V, which is 2048 / 4096 of a 5 V span.
        device.SpiAdc().SetChannel(0, 2048);
        // Not the newer firmware's own "TPX_DAC_OUT" reading (0.91 V).
        EXPECT_FLOAT_EQ(Fetch("U_TPX_DAC_OUT"), 2.5f);
        // The first transfer differs from the four after it in its first byte. Open cleared the
        // log, so the list holds the transfers of this single fetch, and one too many or too few
        // fails the comparison.
        const std::vector<std::vector<std::uint8_t>> expected = {
            {0x18, 0x40}, {0x10, 0x40}, {0x10, 0x40}, {0x10, 0x40}, {0x10, 0x40}};
        EXPECT_EQ(SpiWrites(1), expected);
    }
}

TEST_F(Monitors, AFailedReadingFailsTheFetch) {
    for (int type : kFirstFamily) {
        SCOPED_TRACE(type);
        vexo_emu::Device& device = Open(type);
        // The stall covers SPI requests for slave select 1 and lasts until ClearFaults, so no
        // number of retries could get a reading through.
        device.StallRequest({.request = 0xD5, .value = 1}, -1, 0x40);
        float value = 0;
        EXPECT_EQ(vexo_mon_fetch_value_float(ctx_, "U_TPX_DAC_OUT", &value), -1);
        // Without this the stall would stay active, and the second half is meant to depend on the
        // ADC item's fail word alone.
        device.ClearFaults();
        device.Items().SetAdcFailWord("FPGA_TEMP", 0x40);
        EXPECT_EQ(vexo_mon_fetch_value_float(ctx_, "T_FPGA", &value), -1);
    }
}

// The setup is done by hand because Open throws when the library cannot open the device, and here
// that failure is the expected result. Using the fixture's emulator_ and ctx_ leaves the cleanup
// to TearDown.
TEST_F(Monitors, AnAdcTheFirmwareDoesNotListFailsTheOpen) {
    emulator_ = std::make_unique<vexo_emu::Emulator>();
    vexo_emu::DeviceProfile profile;
    profile.device_type = 2;
    profile.serial = "NOADC";
    vexo_emu::Device& device = emulator_->Attach(profile);
    std::vector<vexo_emu::AdcItem> adcs;
    for (const char* name : {"VCC_AUX", "VCC_INT", "VCC_BRAM", "I_LOAD_DC_1V0", "I_LOAD_DC_1V8", "I_LOAD_DC_2V5",
                             "I_LOAD_DC_3V3", "FPGA_TEMP", "I_BIAS", "U_BIAS", "I_PELT", "U_PELT", "MONITOR_5V"})
        adcs.push_back({.name = name});
    // The list has to be replaced before vexo_dev_open, because the model reads the item lists
    // while opening. Type 2 is one of the types that need this item, for their "T_SENS" monitor.
    device.Items().SetAdcs(adcs);  // "TSENS_TEMP" is missing
    ctx_ = vexo_ctx_new();
    EXPECT_NE(vexo_dev_open(ctx_, "usb:sn:NOADC"), 0);
}

}  // namespace
}  // namespace brindak_test

// The second family's memories and monitors through the C interface, and how its models close:
// with the "SDK monitor" thread reading, retrying, never started, or calling back into the
// library from a monitor callback.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kit/event_lines.hpp"
#include "kolp_fixture.hpp"
#include "test_kit/log_capture.hpp"
#include "test_kit/time_limit.hpp"
#include "vexo/board.h"
#include "vexo/flash.h"
#include "vexo/monitor.h"
#include "vexo/monitor_events.h"
#include "vexo_log/log.hpp"

namespace kolp_test {
namespace {

using namespace std::chrono_literals;

// The tests work from both ends: the library is asked by its own ids, while the emulated side uses
// the firmware's names. The monitor U_VMON, for example, is fed by setting the ADC V_MON.
class KolpServices : public KolpDevice {
protected:
    std::vector<std::uint8_t> Pattern(std::size_t length, unsigned seed) {
        std::vector<std::uint8_t> v(length);
        // Byte i is (7 * i + 13 * seed) mod 256, so seed 1 starts with 13, 20, 27. As 7 is odd,
        // the sequence repeats after 256 bytes and no sooner, so data from a slightly shifted
        // address does not match.
        for (std::size_t i = 0; i < length; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + seed * 13);
        return v;
    }
    // Programs and reads back through the C interface; the read-back's bytes.
    std::vector<std::uint8_t> RoundTrip(const char* id, std::uint32_t address, const std::vector<std::uint8_t>& data) {
        // length goes in as the size of the buffer and comes back as the number of bytes handled,
        // so it is set again before the read.
        std::size_t length = data.size();
        EXPECT_EQ(vexo_flash_program(ctx_, id, address, data.data(), &length), 0) << LastError();
        EXPECT_EQ(length, data.size());
        // A read that fills nothing gives back 0xEE throughout instead of the data.
        std::vector<std::uint8_t> back(data.size(), 0xEE);
        length = back.size();
        EXPECT_EQ(vexo_flash_read(ctx_, id, address, back.data(), &length), 0) << LastError();
        EXPECT_EQ(length, back.size());
        return back;
    }
    std::uint8_t AdcIndex(const std::string& name) {
        return static_cast<std::uint8_t>(Items().PositionOf(vexo_emu::ItemKind::kAdc, name));
    }
};

TEST_F(KolpServices, MemoriesRoundTripOnTheirBuses) {
    for (int type : {3, 8}) {
        SCOPED_TRACE(type);
        Open({type, 1});
        const auto eeprom_data = Pattern(200, 1);
        EXPECT_EQ(RoundTrip("i2c0-eeprom", 0x100, eeprom_data), eeprom_data);
        // Looking into the emulated memory rules out a program and a read that agree with each
        // other but share a wrong address or chip.
        EXPECT_EQ(device_->Eeprom().Read(0x100, 200), eeprom_data);

        const auto flash_data = Pattern(256, 2);
        EXPECT_EQ(RoundTrip("spi1-flash", 0x10000, flash_data), flash_data);
        EXPECT_EQ(device_->Flash(1, 0).Read(0x10000, 256), flash_data);
        // Bus 0 must not hold the data, or the id would have reached the wrong flash.
        EXPECT_NE(device_->Flash(0, 0).Read(0x10000, 256), flash_data);

        const char* part = nullptr;
        for (const char* id : {"i2c0-eeprom", "i2c0-eeprom-security"}) {
            ASSERT_EQ(vexo_flash_part_nr(ctx_, id, &part), 0) << LastError();
            EXPECT_STREQ(part, "24CS512");
        }
        for (const char* id : {"spi0-flash", "spi1-flash"}) {
            ASSERT_EQ(vexo_flash_part_nr(ctx_, id, &part), 0) << LastError();
            EXPECT_STREQ(part, "S25FS128S");
        }
    }
}

TEST_F(KolpServices, TheLaterBoardsFirstFlashGoesThroughTheFirmware) {
    Open({8, 4});
    int regions = -1;
    ASSERT_EQ(vexo_flash_regions(ctx_, "spi0-flash", &regions), 0) << LastError();
    EXPECT_GE(regions, 1);
    // Asking for the regions is enough to make the firmware run its info command. The checks ask
    // for at least one call, so they do not depend on how the work is split up.
    EXPECT_GE(Items().InvocationCount("FLASH_INFO0"), 1u);
    const auto data = Pattern(256, 3);
    EXPECT_EQ(RoundTrip("spi0-flash", 0x1000, data), data);
    EXPECT_EQ(device_->GenericFlash().Read(0x1000, 256), data);
    EXPECT_GE(Items().InvocationCount("FLASH_WRITE0"), 1u);
    EXPECT_GE(Items().InvocationCount("FLASH_READ0"), 1u);
    // The SPI flash on bus 0 is no longer reachable by any id.
    EXPECT_NE(device_->Flash(0, 0).Read(0x1000, 256), data);
    // The back end's power-on prepares the firmware's flash after the SPI bus: no request.
    device_->ClearControlLog();
    ASSERT_EQ(vexo_board_power_on(ctx_, "KOLP"), 0) << LastError();
    const auto steps = Steps();
    const auto spi = std::find(steps.begin(), steps.end(), "cmd XSPI0_INIT");
    // Stops the test when the command is absent, since the next line dereferences the iterator.
    ASSERT_NE(spi, steps.end());
    // The step right after the SPI bus must already be the ADC's, which leaves no room for a flash
    // request between them.
    EXPECT_EQ(*(spi + 1), "cmd XADC0_INIT");
}

TEST_F(KolpServices, MonitorsFetchFloatsAndInts) {
    for (int type : {3, 7, 8}) {
        SCOPED_TRACE(type);
        Open({type, 1});
        float f = 0;
        Items().SetAdcValue("V_MON", 4.75f);
        ASSERT_EQ(vexo_mon_fetch_value_float(ctx_, "U_VMON", &f), 0) << LastError();
        EXPECT_EQ(f, 4.75f);
        ASSERT_EQ(vexo_mon_fetch_value_float(ctx_, "U_BIAS_FE", &f), 0) << LastError();
        EXPECT_EQ(f, 0.0f);
        const char* data_type = nullptr;
        // Type 3 has no PG_DETECTOR monitor, so its round ends with the refusal.
        if (type == 3) {
            EXPECT_EQ(Of(vexo_mon_datatype(ctx_, "PG_DETECTOR", &data_type)).code, -3);
            continue;
        }
        ASSERT_EQ(vexo_mon_datatype(ctx_, "PG_DETECTOR", &data_type), 0);
        EXPECT_STREQ(data_type, "int");
        ASSERT_EQ(vexo_mon_datatype(ctx_, "U_BIAS_PRE_FUSE", &data_type), 0);
        EXPECT_STREQ(data_type, "float");
        struct Case {
            float reading;
            int code;
            int value;
        };
        const float inf = std::numeric_limits<float>::infinity();
        // The emulated ADC holds floats even for an int monitor. Fractions are cut towards zero
        // (-2.7 gives -2), values beyond the int range stop at its ends (3e10 and minus infinity),
        // and NaN is refused.
        const Case cases[] = {{1.0f, 0, 1},
                              {0.0f, 0, 0},
                              {-2.7f, 0, -2},
                              {3e10f, 0, std::numeric_limits<int>::max()},
                              {-inf, 0, std::numeric_limits<int>::min()},
                              {std::numeric_limits<float>::quiet_NaN(), -1, 99}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.reading);
            Items().SetAdcValue("PG_DETECTOR", c.reading);
            // 99 is none of the converted results, so it shows that the refused NaN leaves the
            // caller's variable untouched.
            int v = 99;
            EXPECT_EQ(vexo_mon_fetch_value_int(ctx_, "PG_DETECTOR", &v), c.code) << LastError();
            EXPECT_EQ(v, c.value);
        }
    }
}

using Seen = devices_test::EventLines;

// Has to be called inside the callback, because the thread name it adds is that of the calling
// thread. An id or type that comes back null is printed as "?".
std::string Describe(vexo_mon_t* mon, const char* what) {
    const char* id = nullptr;
    const char* type = nullptr;
    vexo_mon_event_id(mon, &id);
    vexo_mon_event_datatype(mon, &type);
    std::string text = fmt::format("{} {} {} on \"{}\"", what, id ? id : "?", type ? type : "?",
                                   vexo::log::GetThreadName());
    return text;
}

void OnValue(vexo_mon_t* mon, void* user) {
    std::string text = Describe(mon, "value");
    const char* type = nullptr;
    vexo_mon_event_datatype(mon, &type);
    // The data type of the event decides which getter is used, so an int monitor is read as an int
    // and not through a float.
    if (type && std::string(type) == "int") {
        int v = 0;
        vexo_mon_event_get_value_as_int(mon, &v);
        text += fmt::format(" {}", v);
    } else {
        float v = 0;
        vexo_mon_event_get_value_as_float(mon, &v);
        text += fmt::format(" {:g}", v);
    }
    // Starting at -1 makes a flag that was not written visible as w-1 or e-1, where 0 would pass
    // for a condition not met.
    int warning = -1, error = -1;
    vexo_mon_event_is_warning_condition_met(mon, &warning);
    vexo_mon_event_is_error_condition_met(mon, &error);
    text += fmt::format(" w{} e{}", warning, error);
    // This runs on the monitor thread while the test's thread waits on the same Seen with WaitFor.
    static_cast<Seen*>(user)->Add(text);
}

void OnAvailability(vexo_mon_t* mon, void* user) {
    int available = -1;
    vexo_mon_event_is_available(mon, &available);
    static_cast<Seen*>(user)->Add(Describe(mon, "availability") + fmt::format(" {}", available));
}

TEST_F(KolpServices, RecordsOnTheInterruptEndpointReachTheCallbacks) {
    for (int type : {3, 7}) {
        SCOPED_TRACE(type);
        Seen seen;
        Open({type, 1});
        ASSERT_EQ(vexo_mon_event_set_onvaluechanged(ctx_, "T_FPGA_FE", OnValue, &seen), 0) << LastError();
        ASSERT_EQ(vexo_mon_event_set_onavailabilitychanged(ctx_, "T_SENS", OnAvailability, &seen), 0);
        // The two flags at the end of Value come out as warning and error: true, false is reported
        // as "w1 e0". The indexes are looked up after opening because they depend on this
        // detector's table.
        std::vector<vexo_emu::MonitorRecord> records = {
            vexo_emu::MonitorRecord::Value(AdcIndex("FPGA_TEMP_1"), 45.5f, 100, true, false),
            vexo_emu::MonitorRecord::Unavailable(AdcIndex("TSENS_TEMP"), 101),
        };
        std::vector<std::string> expected = {"value T_FPGA_FE float on \"SDK monitor\" 45.5 w1 e0",
                                             "availability T_SENS float on \"SDK monitor\" 0"};
        if (type == 7) {
            // Type 7 adds an int monitor, which takes the other branch of OnValue.
            ASSERT_EQ(vexo_mon_event_set_onvaluechanged(ctx_, "LINK_FE", OnValue, &seen), 0) << LastError();
            records.push_back(vexo_emu::MonitorRecord::Value(AdcIndex("LINK_FE"), 1.0f, 102, false, true));
            expected.push_back("value LINK_FE int on \"SDK monitor\" 1 w0 e1");
        }
        device_->PushMonitorRecords(records);
        EXPECT_EQ(seen.WaitFor(expected.size()), expected);
        // seen belongs to this round and the callbacks hold its address, so the context is closed
        // before seen is destroyed.
        CloseContext();
    }
}

TEST_F(KolpServices, ClosingWithTheMonitorThreadReadingIsQuiet) {
    for (int type : {3, 8}) {
        SCOPED_TRACE(type);
        Open({type, 4});
        // One record reported proves the thread is running and back in its next read.
        Seen seen;
        ASSERT_EQ(vexo_mon_event_set_onvaluechanged(ctx_, "U_VMON", OnValue, &seen), 0);
        const vexo_emu::MonitorRecord record = vexo_emu::MonitorRecord::Value(AdcIndex("V_MON"), 5.0f, 1);
        device_->PushMonitorRecords({&record, 1});
        seen.WaitFor(1);
        // The capture begins once the thread is known to run, so a warning found in it arose
        // around the close.
        vexo_test::LogCapture log(vexo::log::kVerbosityWarning);
        // The time limit turns a close that hangs on the monitor thread into a test failure.
        EXPECT_EQ(vexo_test::FinishWithin(vexo_test::kHangLimit, "close", [&] { return vexo_dev_close(ctx_); }), 0)
            << LastError();
        EXPECT_TRUE(log.Messages().empty()) << ::testing::PrintToString(log.Messages());
    }
}

TEST_F(KolpServices, ClosingDuringTheRetryWaitEndsIt) {
    Open({7, 1});
    vexo_test::LogCapture log(vexo::log::kVerbosityWarning);
    // A halted endpoint fails every read: the thread warns and waits before it tries again.
    device_->Halt(0x82);
    {
        const auto deadline = std::chrono::steady_clock::now() + vexo_test::kHangLimit;
        // Waiting for the warning proves that a read has already failed, so the close below does
        // not simply interrupt the thread's first read.
        while (!log.Mentions("Failed to receive async monitors")) {
            if (std::chrono::steady_clock::now() > deadline) vexo_test::FailHang("the retry warning", vexo_test::kHangLimit);
            std::this_thread::sleep_for(5ms);
        }
    }
    EXPECT_EQ(vexo_test::FinishWithin(vexo_test::kHangLimit, "close", [&] { return vexo_dev_close(ctx_); }), 0)
        << LastError();
}

TEST_F(KolpServices, AModelWhoseInitialiseFailedClosesWithoutItsThread) {
    // An ADC that the firmware lacks ends Initialise before the monitor thread starts.
    try {
        // The hook runs after attaching and before opening, so the library meets a table without
        // TSENS_TEMP. Open then throws but keeps ctx_, which the checks below still use.
        Open({3, 1}, {}, [](vexo_emu::Device& d) {
            std::vector<vexo_emu::AdcItem> adcs;
            for (const std::string& name : vexo_emu::KolpAdcNames(3))
                if (name != "TSENS_TEMP") adcs.push_back({.name = name});
            d.Items().SetAdcs(adcs);
        });
        FAIL() << "opened";
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(LastError(), "Key TSENS_TEMP not found");
    // Created after the failed open, so the messages of that failure are not counted against the
    // close.
    vexo_test::LogCapture log(vexo::log::kVerbosityWarning);
    EXPECT_EQ(vexo_test::FinishWithin(vexo_test::kHangLimit, "close", [&] { return vexo_dev_close(ctx_); }), 0)
        << LastError();
    EXPECT_TRUE(log.Messages().empty()) << ::testing::PrintToString(log.Messages());
}

// The callback needs the context it tries to close as well as a place to report the result. ctx is
// borrowed from the fixture, which still deletes it.
struct CloseAttempt {
    vexo_ctx_t* ctx;
    Seen seen;
};

void OnValueClose(vexo_mon_t* mon, void* user) {
    auto* attempt = static_cast<CloseAttempt*>(user);
    const int result = vexo_dev_close(attempt->ctx);
    const char* text = nullptr;
    // The text is fetched straight after the refused close and on the same thread, before another
    // call made here could replace it.
    vexo_ctx_get_last_error(attempt->ctx, &text);
    attempt->seen.Add(Describe(mon, "close") + fmt::format(" {} {}", result, text ? text : ""));
}

TEST_F(KolpServices, ClosingFromAMonitorCallbackIsRefused) {
    Open({3, 1});
    CloseAttempt attempt{ctx_, {}};
    ASSERT_EQ(vexo_mon_event_set_onvaluechanged(ctx_, "U_VMON", OnValueClose, &attempt), 0);
    const vexo_emu::MonitorRecord record = vexo_emu::MonitorRecord::Value(AdcIndex("V_MON"), 5.0f, 1);
    device_->PushMonitorRecords({&record, 1});
    EXPECT_THAT(attempt.seen.WaitFor(1),
                ::testing::ElementsAre("close U_VMON float on \"SDK monitor\" -2 "
                                       "Cannot close the device from one of its callbacks"));
    // The device is still open and closes from its owner's thread.
    int opened = 0;
    ASSERT_EQ(vexo_dev_is_opened(ctx_, &opened), 0);
    EXPECT_EQ(opened, 1);
    // The same call succeeds from the test's own thread. It also has to come before the test
    // returns, because the callback holds the address of the local attempt.
    EXPECT_EQ(vexo_test::FinishWithin(vexo_test::kHangLimit, "close", [&] { return vexo_dev_close(ctx_); }), 0)
        << LastError();
}

}  // namespace
}  // namespace kolp_test

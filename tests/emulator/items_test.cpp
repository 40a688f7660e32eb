// The named items (commands, versions, states, ADCs) and the status word that explains a refused
// request, with the injected status faults.
#include "vendor_fixture.hpp"

namespace vexo_emu::test {
namespace {

constexpr std::uint8_t kCommand = 0x01, kVersion = 0x02, kState = 0x03, kAdc = 0x05;

class ItemsTest : public VendorTest {
protected:
    void SetUp() override {
        Start(5);
        ItemTable& items = device_->Items();
        items.SetVersions({{"FX3", "1.2.3"}, {"A_VERSION_NAME_LONGER", std::string("v\0x", 3)}});
        items.SetStates({{.name = "PELT1", .value = 3, .min = -5, .max = 10, .out_of_range_word = 0x03000015},
                         {.name = "BROKEN", .fail_word = 0x01000008}});
        items.SetAdcs({{.name = "TPX_BIAS", .value = 12.5f, .min = -100.0f, .max = 100.0f}});
        items.SetCommands({{.name = "FPGA_CONF"},
                           {.name = "FLASH_INFO0", .reply = {'S', '2', '5', 0, 1}},
                           {.name = "LATE_FAIL",
                            .handler = [](const CommandCall&) { return CommandResult{.status_word = 0x01000008}; }},
                           {.name = "REFUSE",
                            .handler = [](const CommandCall&) {
                                return CommandResult{.status_word = 0x02000003, .stall = true};
                            }}});
    }
};

TEST_F(ItemsTest, CountsAndNamesAreTheTableExactly) {
    struct Case {
        std::uint8_t kind;
        std::int32_t count;
        std::uint16_t name_length;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {kVersion, 2, 15, {"FX3", "A_VERSION_NAME_"}},
        {kState, 2, 32, {"PELT1", "BROKEN"}},
        {kAdc, 1, 32, {"TPX_BIAS"}},
        {kCommand, 4, 32, {"FPGA_CONF", "FLASH_INFO0", "LATE_FAIL", "REFUSE"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        auto count = In(c.kind, 0, 0, 4);
        ASSERT_TRUE(count);
        ASSERT_EQ(count->size(), 4u);
        EXPECT_EQ(As<std::int32_t>(*count), c.count);
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            auto name = In(c.kind, 1, static_cast<std::uint16_t>(i), c.name_length);
            ASSERT_TRUE(name);
            EXPECT_EQ(std::string(name->begin(), name->end()), c.names[i]);  // no padding
        }
        // Past the list: refused with FX3 error 64.
        EXPECT_FALSE(In(c.kind, 1, static_cast<std::uint16_t>(c.count), c.name_length));
        EXPECT_EQ(ProbeStatus(), 0x40u);
    }
}

TEST_F(ItemsTest, VersionsStatesAndAdcsAnswerTheirValues) {
    auto version = In(kVersion, 2, 1, 15);
    ASSERT_TRUE(version);
    EXPECT_EQ(std::string(version->begin(), version->end()), std::string("v\0x", 3));

    EXPECT_EQ(As<std::int32_t>(*In(kState, 2, 0, 4)), 3);
    auto limits = In(kState, 4, 0, 8);
    ASSERT_TRUE(limits && limits->size() == 8);
    EXPECT_EQ(As<std::int32_t>(*limits, 0), -5);
    EXPECT_EQ(As<std::int32_t>(*limits, 4), 10);
    EXPECT_TRUE(Out(kState, 3, 0, Bytes<std::int32_t>(-5)));
    EXPECT_EQ(ProbeStatus(), 0u);
    EXPECT_EQ(device_->Items().State("PELT1"), -5);
    EXPECT_FALSE(Out(kState, 3, 0, Bytes<std::int32_t>(11)));  // outside the limits
    EXPECT_EQ(ProbeStatus(), 0x03000015u);
    EXPECT_EQ(device_->Items().State("PELT1"), -5);
    EXPECT_FALSE(In(kState, 2, 1, 4));  // a state whose read fails
    EXPECT_EQ(ProbeStatus(), 0x01000008u);

    device_->Items().SetAdcValue("TPX_BIAS", -7.25f);
    EXPECT_EQ(As<float>(*In(kAdc, 2, 0, 4)), -7.25f);
    auto range = In(kAdc, 3, 0, 8);
    ASSERT_TRUE(range && range->size() == 8);
    EXPECT_EQ(As<float>(*range, 0), -100.0f);
    EXPECT_EQ(As<float>(*range, 4), 100.0f);
}

TEST_F(ItemsTest, CommandsAreRecordedWithTheirDataAndAnswerTheirStatus) {
    EXPECT_TRUE(Out(kCommand, 2, 0));
    EXPECT_EQ(ProbeStatus(), 0u);
    std::vector<std::uint8_t> payload(4096);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    EXPECT_TRUE(Out(kCommand, 2, 0, payload));
    auto info = In(kCommand, 2, 1, 1024);  // data-in command
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, (std::vector<std::uint8_t>{'S', '2', '5', 0, 1}));

    const auto calls = device_->Items().Invocations();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].name, "FPGA_CONF");
    EXPECT_TRUE(calls[0].data.empty());
    EXPECT_EQ(calls[1].data, payload);
    EXPECT_TRUE(calls[2].data_in);
    EXPECT_EQ(calls[2].length, 1024);
    EXPECT_TRUE(device_->Items().WaitForInvocations("FPGA_CONF", 2, std::chrono::milliseconds(100)));
    EXPECT_FALSE(device_->Items().WaitForInvocations("FPGA_CONF", 3, std::chrono::milliseconds(20)));

    // Taken, but the firmware reports a failure afterwards: only the probe tells.
    EXPECT_TRUE(Out(kCommand, 2, 2));
    EXPECT_EQ(ProbeStatus(), 0x01000008u);
    EXPECT_FALSE(Out(kCommand, 2, 3));
    EXPECT_EQ(ProbeStatus(), 0x02000003u);
    // The word was read: the probe is clean again.
    EXPECT_EQ(ProbeStatus(), 0u);
}

TEST_F(ItemsTest, StatusFaultsCoverEveryWayTheProbeCanAnswer) {
    // A stall with a chosen word, one with word 0, a word left after a success, and a status
    // read that stalls itself.
    device_->StallRequest({.request = kState}, 1, 0x05000001);
    EXPECT_FALSE(In(kState, 2, 0, 4));
    EXPECT_EQ(ProbeStatus(), 0x05000001u);

    device_->StallRequest({.request = kState}, 1, 0);
    EXPECT_FALSE(In(kState, 2, 0, 4));
    EXPECT_EQ(ProbeStatus(), 0u);

    device_->AckWithStatus({.request = kState, .value = 3}, 0x01000008, 1);
    EXPECT_TRUE(Out(kState, 3, 0, Bytes<std::int32_t>(4)));
    EXPECT_EQ(device_->Items().State("PELT1"), 4);
    EXPECT_EQ(ProbeStatus(), 0x01000008u);

    device_->StallRequest({.request = kAdc}, 1, 0xFFFFFFFF);
    EXPECT_FALSE(In(kAdc, 2, 0, 4));
    device_->UnreadableStatusWord(1);
    EXPECT_FALSE(Out(0x00, 0, 0));  // the probe stalls: an error is pending
    EXPECT_FALSE(ReadStatus());     // but its word cannot be read
    EXPECT_EQ(ReadStatus(), 0xFFFFFFFFu);

    // A short count reply and a reply that never comes.
    device_->ShortReply({.request = kCommand, .value = 0}, 2, 1);
    EXPECT_EQ(In(kCommand, 0, 0, 4)->size(), 2u);
    device_->NoReply({.request = kVersion, .value = 2}, 1);
    std::uint8_t buffer[15];
    EXPECT_EQ(libusb_control_transfer(handle_.get(), 0xC0, kVersion, 2, 0, buffer, 15, 100), LIBUSB_ERROR_TIMEOUT);
}

TEST_F(ItemsTest, WrongDirectionsAndLengthsAreRefused) {
    struct Case {
        bool in;
        std::uint8_t kind;
        std::uint16_t value;
        std::uint16_t length;
    };
    const Case cases[] = {
        {false, kVersion, 2, 0},  // a version cannot be set
        {true, kState, 3, 4},     // set is OUT
        {false, kState, 3, 2},    // a state is 4 bytes
        {false, kAdc, 3, 8},      // the range is read
        {true, kState, 7, 4},     // no such operation
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind * 100 + c.value);
        if (c.in)
            EXPECT_FALSE(In(c.kind, c.value, 0, c.length));
        else
            EXPECT_FALSE(Out(c.kind, c.value, 0, std::vector<std::uint8_t>(c.length)));
        EXPECT_EQ(ProbeStatus(), 0x40u);
    }
}

}  // namespace
}  // namespace vexo_emu::test

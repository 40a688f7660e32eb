// Decoding the device status word, and reading it the first family's way (probe, then word).
#include <cstdint>
#include <string>
#include <typeindex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cyrequests/errors.hpp"
#include "cyrequests/requests.hpp"
#include "scripted_endpoint.hpp"

namespace {

using namespace scripted;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Checks how a 32-bit status word turns into an exception and how that word is fetched from a
// device. The parameterised test hands words straight to CheckErrorStatus through a lambda, so no
// endpoint takes part, and Kind names the exception class each word should give, None meaning no
// exception. The StatusWordRead tests run the reading code on a scripted Endpoint, which checks
// the order of the requests while the test checks the outcome.
enum class Kind { None, Generic, Firmware, I2c, Axi, Xil };

// code is compared only for exceptions derived from CodedError; in rows of kind None or Generic it
// is a filler.
struct WordCase {
    std::uint32_t word;
    Kind kind;
    int code;
    std::string message;
};

// Works on the dynamic type, so the exception must arrive by reference. Whatever matches none of
// the four classes counts as Generic.
Kind KindOf(const cyrequests::GenericError& e) {
    if (dynamic_cast<const cyrequests::FirmwareError*>(&e)) return Kind::Firmware;
    if (dynamic_cast<const cyrequests::I2cError*>(&e)) return Kind::I2c;
    if (dynamic_cast<const cyrequests::AxiResponseError*>(&e)) return Kind::Axi;
    if (dynamic_cast<const cyrequests::XilError*>(&e)) return Kind::Xil;
    return Kind::Generic;
}

class StatusWordDecoding : public ::testing::TestWithParam<WordCase> {};

TEST_P(StatusWordDecoding, SelectsTheTableAndTheException) {
    const WordCase& c = GetParam();
    try {
        // The reader returns a signed int, so a word with its top bit set arrives negative:
        // 0xFFFFFFFF is -1.
        cyrequests::impl::CheckErrorStatus([&] { return static_cast<int>(c.word); });
        // Reached only when nothing was thrown, which is right for the rows of kind None alone.
        EXPECT_EQ(c.kind, Kind::None) << "word " << std::hex << c.word << " was taken as no error";
    } catch (const cyrequests::GenericError& e) {
        EXPECT_EQ(KindOf(e), c.kind) << e.what();
        EXPECT_EQ(std::string(e.what()), c.message);
        if (auto* coded = dynamic_cast<const cyrequests::CodedError*>(&e)) {
            EXPECT_EQ(coded->Code(), c.code);
        }
    }
}

// The top byte is the category and is read as signed: 0x81 is 129 - 256 = -127, so 0x81000005
// prints as -127:5. The code takes the lower bytes and can exceed 255: 0x03000000 | 401 is
// 0x03000191. A code without an entry keeps its category's exception class and gets an "Unknown"
// text, and 0x02000000 is no error although the word is not zero.
INSTANTIATE_TEST_SUITE_P(
    Words, StatusWordDecoding,
    ::testing::Values(
        WordCase{0x00000000, Kind::None, 0, ""},
        WordCase{0x02000000, Kind::None, 0, ""},
        WordCase{0xFFFFFFFF, Kind::Generic, 0, "Pending"},
        WordCase{0x00000000 | 16, Kind::Firmware, 16, "Firmware error 16: Failed to allocate memory."},
        WordCase{0x00000040, Kind::Firmware, 64, "Firmware error 64: One or more parameters to a function are invalid."},
        WordCase{0x00000021, Kind::Firmware, 33, "Firmware error 33: Unknown CyU3PErrorCode_t"},
        WordCase{0x01000008, Kind::I2c, 8, "I2c error 8: Slave sent a NACK during the data phase of a transfer."},
        WordCase{0x0100000F, Kind::I2c, 15, "I2c error 15: Unknown CyU3PI2cError_t"},
        WordCase{0x02000002, Kind::Axi, 2, "AXI response code 2: Slave error"},
        WordCase{0x02000003, Kind::Axi, 3, "AXI response code 3: Decode error"},
        WordCase{0x02000004, Kind::Axi, 4, "AXI response code 4: Unknown AXI response code"},
        WordCase{0x03000002, Kind::Xil, 2, "Xilinx status 2: XST_DEVICE_NOT_FOUND"},
        WordCase{0x03000000 | 401, Kind::Xil, 401, "Xilinx status 401: Memory test failed"},
        WordCase{0x03000000 | 501, Kind::Xil, 501, "Xilinx status 501: Not enough data in FIFO"},
        WordCase{0x03000019, Kind::Xil, 25, "Xilinx status 25: Unknown Xilinx software status code"},
        WordCase{0x05000001, Kind::Generic, 0, "Unknown error 5:1"},
        WordCase{0x81000005, Kind::Generic, 0, "Unknown error -127:5"},
        // The second family's own range is not decoded here.
        WordCase{0x04000000, Kind::Generic, 0, "Unknown error 4:0"}));

TEST(StatusWordDecoding, EmptyReaderIsRefused) {
    // The braces make an empty std::function, and calling that throws std::bad_function_call.
    EXPECT_THROW(cyrequests::impl::CheckErrorStatus({}), std::bad_function_call);
}

struct ReadCase {
    const char* name;
    std::vector<Exchange> script;
    std::string message;  // "" for no error
};

TEST(StatusWordRead, ProbeThenWord) {
    // In the first row the script holds the probe alone, so fetching the word after a completed
    // probe would fail as an unexpected request.
    const ReadCase cases[] = {
        {"probe completes: no error", {ProbeOk()}, ""},
        {"probe stalled, AXI code 0 is no error", ProbeWord(0x02000000), ""},
        {"probe stalled, word names the error", ProbeWord(0x00000040),
         "Firmware error 64: One or more parameters to a function are invalid."},
        {"probe stalled, word cannot be read",
         {Stalled(Out(0x00, 0, 0, {})), Stalled(In(0x00, 0, 0, 4, {}))},
         "GetLastError stalled"},
        // Two bytes of a four-byte word would leave half of the 0xFFFFFFFF preset in it.
        {"probe stalled, word short",
         {Stalled(Out(0x00, 0, 0, {})), In(0x00, 0, 0, 4, {0x08, 0x00})},
         "Incomplete reply to request 0x00: 2 of 4 bytes"},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row and destroyed at the end of the round, before the trace, so a
        // script not played out is reported under the row's name.
        Endpoint ep(c.script);
        if (c.message.empty()) {
            EXPECT_NO_THROW(cyrequests::error::RaiseLastErrorWhenNonZero(ep, 10));
        } else {
            EXPECT_THAT([&] { cyrequests::error::RaiseLastErrorWhenNonZero(ep, 10); },
                        ThrowsMessage<cyrequests::GenericError>(StrEq(c.message)));
        }
    }
}

TEST(StatusWordRead, StallWithWordZeroIsStillAFailure) {
    // RaiseLastError is for a request already known to have failed, so it must throw even when the
    // probe completes. RaiseLastErrorWhenNonZero accepts the same script without an exception.
    Endpoint ep({ProbeOk()});
    EXPECT_THAT([&] { cyrequests::error::RaiseLastError(ep, 10); },
                ThrowsMessage<cyrequests::GenericError>(StrEq("Unknown error - last error is zero")));
}

TEST(StatusWordRead, TimedOutProbeIsATransportFailure) {
    Exchange probe = ProbeOk();
    probe.timeout = true;
    // The script ends with the probe, so no read of the word may follow the time-out, and
    // XferTimeout must reach the caller without being turned into a GenericError.
    Endpoint ep({probe});
    EXPECT_THROW(cyrequests::error::RaiseLastErrorWhenNonZero(ep, 10), cywrapper::cyusb::XferTimeout);
}

}  // namespace

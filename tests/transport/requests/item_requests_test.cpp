// Framing and reply checks of the generic item requests and of the I2C, SPI and AXI requests,
// against scripted endpoints.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cyrequests/requests.hpp"
#include "scripted_endpoint.hpp"

namespace {

using namespace scripted;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Copies the float's bit pattern into an integer, with no numeric conversion, so that Le32 can lay
// it out low byte first: 2.5f is 0x40200000 and becomes 00 00 20 40.
std::vector<std::uint8_t> FloatBytes(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return Le32(bits);
}

// Runs GetCount against a fresh one-exchange endpoint per row. The accepted range is 0 to 4096
// with both ends included. 0xFFFFFFFF is -1 as a signed 32-bit value, while 0x7FFFFFFF stays
// positive and so has to be caught by the upper bound.
TEST(ItemCount, AcceptedWithinBoundsRefusedOutside) {
    struct Case {
        std::vector<std::uint8_t> reply;
        int expected;  // -1: refused
        const char* why;
    };
    const Case cases[] = {
        {Le32(0), 0, "no items"},
        {Le32(7), 7, "seven items"},
        {Le32(4096), 4096, "the largest list"},
        {Le32(4097), -1, "more than any firmware publishes"},
        {Le32(0xFFFFFFFF), -1, "negative"},
        {Le32(0x7FFFFFFF), -1, "huge"},
        {{7, 0, 0}, -1, "three bytes of four"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Endpoint ep({In(0x05, 0, 0, 4, c.reply)});
        // Zero is a valid count and takes the accepting branch; the -1 marker selects the
        // expectation of an exception.
        if (c.expected >= 0)
            EXPECT_EQ(cyrequests::detail::GetCount(ep, 0x05, 10), c.expected);
        else
            EXPECT_THROW(cyrequests::detail::GetCount(ep, 0x05, 10), cyrequests::GenericError);
    }
}

TEST(ItemCount, RefusedCountIsExplainedByTheStatusWord) {
    // The count request stalls, so the cause has to come from the status word read after it. The
    // high byte 0x00 leads to a FirmwareError, and the low part 0x45 is the 69 in the message.
    Endpoint ep(Script({{Stalled(In(0x03, 0, 0, 4, {}))}, ProbeWord(0x00000045)}));
    EXPECT_THAT([&] { cyrequests::detail::GetCount(ep, 0x03, 10); },
                ThrowsMessage<cyrequests::FirmwareError>(StrEq("Firmware error 69: Timeout on relevant operation.")));
}

TEST(ItemNames, ExactlyTheBytesSent) {
    // A 3-byte version name keeps its zero byte; names are asked for 32 bytes, versions 15.
    Endpoint ep({In(0x02, 1, 4, 15, {'a', 0, 'b'}), In(0x05, 1, 2, 32, {'T', 'e', 'm', 'p'}),
                 Stalled(In(0x01, 1, 0, 32, {}))});
    // The expected string is built with an explicit length, because the constructor from a plain
    // literal would stop at the zero byte and leave just "a".
    EXPECT_EQ(cyrequests::version::detail::GetName(ep, 4, 10), std::string("a\0b", 3));
    EXPECT_EQ(cyrequests::adc::detail::GetName(ep, 2, 10), "Temp");
    // A stalled name request gives an empty name instead of an exception, and no status read is
    // scripted after it.
    EXPECT_EQ(cyrequests::command::detail::GetName(ep, 0, 10), "");
}

// The value field selects the operation and the index field carries the item number. Reading a
// value is operation 2 for both kinds of item, but bounds are operation 4 for states and 3 for
// ADCs, because 3 on a state sets it. Successful reads have no status exchange scripted behind
// them.
TEST(ItemValues, FixedSizeRepliesMustBeWhole) {
    {
        Endpoint ep({In(0x05, 2, 1, 4, FloatBytes(2.5f))});
        EXPECT_FLOAT_EQ(cyrequests::adc::GetValue(ep, 1, 10, 10), 2.5f);
    }
    {
        // 0xFFFFFFFE is -2 in two's complement, so the reply has to be taken as signed.
        Endpoint ep({In(0x03, 2, 3, 4, Le32(0xFFFFFFFE))});
        EXPECT_EQ(cyrequests::state::GetValue(ep, 3, 10, 10), -2);
    }
    {
        // The lower limit comes first in the eight bytes, the upper one second; -5 travels as
        // 0xFFFFFFFB.
        Endpoint ep({In(0x03, 4, 0, 8, Concat(Le32(static_cast<std::uint32_t>(-5)), Le32(100)))});
        EXPECT_EQ(cyrequests::state::GetLimits(ep, 0, 10), std::make_pair(-5, 100));
    }
    {
        // The pair is compared exactly, which works because the floats cross as unchanged bit
        // patterns.
        Endpoint ep({In(0x05, 3, 0, 8, Concat(FloatBytes(-1.0f), FloatBytes(3.3f)))});
        EXPECT_EQ(cyrequests::adc::GetRange(ep, 0, 10), std::make_pair(-1.0f, 3.3f));
    }
    // Short replies: the missing bytes would be the preset or stale bytes, not the device's.
    const std::vector<std::uint8_t> three = {1, 2, 3};
    {
        // A reply that arrives but is too short is reported from the request number and the two
        // lengths, 3 of 4 here, with no status read scripted.
        Endpoint ep({In(0x05, 2, 1, 4, three)});
        EXPECT_THAT([&] { cyrequests::adc::GetValue(ep, 1, 10, 10); },
                    ThrowsMessage<cyrequests::GenericError>(StrEq("Incomplete reply to request 0x05: 3 of 4 bytes")));
    }
    {
        Endpoint ep({In(0x03, 2, 1, 4, three)});
        EXPECT_THROW(cyrequests::state::GetValue(ep, 1, 10, 10), cyrequests::GenericError);
    }
    {
        // The first limit arrived whole and the second is missing altogether; the call fails as a
        // whole and does not return half a pair.
        Endpoint ep({In(0x03, 4, 0, 8, Le32(1))});
        EXPECT_THROW(cyrequests::state::GetLimits(ep, 0, 10), cyrequests::GenericError);
    }
    {
        // One byte short of eight cuts into the second float, so the check has to cover the full
        // length and not just the first value.
        Endpoint ep({In(0x05, 3, 0, 8, {1, 2, 3, 4, 5, 6, 7})});
        EXPECT_THROW(cyrequests::adc::GetRange(ep, 0, 10), cyrequests::GenericError);
    }
}

// Fifteen bytes are requested and three arrive, which is a good reply here, unlike for the
// fixed-size values. The stalled request for version 1 still throws although the status word is
// zero: the stall alone makes it a failure.
TEST(ItemValues, VersionTextIsAsLongAsSent) {
    Endpoint ep({In(0x02, 2, 0, 15, {'1', '.', '2'}), Stalled(In(0x02, 2, 1, 15, {})), ProbeOk()});
    EXPECT_EQ(cyrequests::version::GetString(ep, 0, 10, 10), "1.2");
    EXPECT_THAT([&] { cyrequests::version::GetString(ep, 1, 10, 10); },
                ThrowsMessage<cyrequests::GenericError>(StrEq("Unknown error - last error is zero")));
}

TEST(StateSetting, SuccessIsConfirmedByTheStatusWord) {
    {
        // The new value travels in the data stage, low byte first, so 0x1234 is sent as 34 12 00
        // 00. The status exchange that follows is part of a successful call.
        Endpoint ep({Out(0x03, 3, 2, Le32(0x1234)), ProbeOk()});
        EXPECT_NO_THROW(cyrequests::state::SetValue(ep, 2, 0x1234, 10, 10));
    }
    {
        // The request went through, but the device reports an I2C failure behind it.
        Endpoint ep(Script({{Out(0x03, 3, 2, Le32(7))}, ProbeWord(0x01000008)}));
        // A try block lets both the code and the text be checked on the same exception;
        // ADD_FAILURE covers the path on which nothing is thrown.
        try {
            cyrequests::state::SetValue(ep, 2, 7, 10, 10);
            ADD_FAILURE() << "no error raised";
        } catch (const cyrequests::I2cError& e) {
            // The word 0x01000008 splits into the high byte 0x01, which selects I2cError, and the
            // code 8.
            EXPECT_EQ(e.Code(), 8);
            EXPECT_STREQ(e.what(), "I2c error 8: Slave sent a NACK during the data phase of a transfer.");
        }
    }
}

TEST(Commands, DataOutUpTo4096BytesLongerRefusedBeforeAnyTraffic) {
    // The buffer is longer than the longest length passed below, so each call gets a pointer to
    // enough real bytes.
    std::vector<std::uint8_t> data(5000);
    // Byte i is 3 * i modulo 256, for example 258 - 256 = 2 at i = 86, so neighbouring bytes
    // differ and a misplaced one shows up.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 3);
    {
        // The empty script offers no exchange to answer, so the length has to be refused before a
        // request goes out. 4097 is the smallest refused length, for outgoing and incoming data
        // alike.
        Endpoint ep({});
        EXPECT_THAT([&] { cyrequests::command::Invoke(ep, 1, data.data(), 5000, 10, 10); },
                    ThrowsMessage<std::invalid_argument>(HasSubstr("5000 bytes")));
        EXPECT_THROW(cyrequests::command::Invoke(ep, 1, data.data(), 4097, 10, 10), std::invalid_argument);
        EXPECT_THROW(cyrequests::command::InvokeDataIn(ep, 1, data.data(), 4097, 10, 10), std::invalid_argument);
    }
    {
        // The largest accepted block goes out as one exchange of 4096 bytes, not in pieces.
        Endpoint ep({Out(0x01, 2, 1, std::vector<std::uint8_t>(data.begin(), data.begin() + 4096)), ProbeOk()});
        EXPECT_NO_THROW(cyrequests::command::Invoke(ep, 1, data.data(), 4096, 10, 10));
    }
    {
        // The overload without data sends an empty data stage, and its success is still confirmed
        // by the status word.
        Endpoint ep({Out(0x01, 2, 9, {}), ProbeOk()});
        EXPECT_NO_THROW(cyrequests::command::Invoke(ep, 9, 10, 10));
    }
}

TEST(Commands, DataInAndRefusal) {
    {
        // A command that returns data is followed by a status read even after a whole reply,
        // unlike the value reads of states and ADCs.
        Endpoint ep({In(0x01, 2, 4, 3, {9, 8, 7}), ProbeOk()});
        unsigned char reply[3] = {};
        cyrequests::command::InvokeDataIn(ep, 4, reply, 3, 10, 10);
        EXPECT_EQ(std::vector<unsigned char>(reply, reply + 3), (std::vector<unsigned char>{9, 8, 7}));
    }
    {
        // The status word 0xFFFFFFFF is no code of an error family; it is reported as a
        // GenericError with the text "Pending".
        Endpoint ep(Script({{Stalled(Out(0x01, 2, 0, {}))}, ProbeWord(0xFFFFFFFF)}));
        EXPECT_THAT([&] { cyrequests::command::Invoke(ep, 0, 10, 10); },
                    ThrowsMessage<cyrequests::GenericError>(StrEq("Pending")));
    }
}

// The value field holds the sub-address with its first byte on top, so 0x01 0x80 becomes 0x0180.
// The index field has the device address in its low byte and a mark for the sub-address length in
// its high byte: 0x00 for none, 0x01 for one byte, 0x03 for two. The lowest address bit decides
// the direction, 0xA0 for a write and 0xA1 for a read.
TEST(I2cRequests, Framing) {
    // Write to 0xA0 with the 2-byte sub-address 0x01 0x80 and 3 data bytes, then the status.
    {
        unsigned char sub[] = {0x01, 0x80};
        unsigned char data[] = {0x11, 0x22, 0x33};
        Endpoint ep({Out(0x92, 0x0180, 0x03A0, {0x11, 0x22, 0x33}), ProbeOk()});
        cyrequests::i2c::Transfer(ep, 0, 0xA0, sub, 2, data, 3, 10, 10);
    }
    // A read with a one-byte sub-address: no status read after a whole reply.
    {
        // A single sub-address byte sits in the low half of the value field, 0x0042, and the
        // length mark drops to 0x01.
        unsigned char sub[] = {0x42};
        unsigned char data[2] = {};
        Endpoint ep({In(0x92, 0x0042, 0x01A1, 2, {0xAB, 0xCD})});
        cyrequests::i2c::Transfer(ep, 0, 0xA1, sub, 1, data, 2, 10, 10);
        EXPECT_EQ(data[0], 0xAB);
        EXPECT_EQ(data[1], 0xCD);
    }
    // An acknowledge poll: no sub-address, no data, no status read when acknowledged.
    {
        Endpoint ep({Out(0x92, 0, 0x00A0, {})});
        cyrequests::i2c::Transfer(ep, 0, 0xA0, nullptr, 0, nullptr, 0, 10, 10);
    }
    // ... and a poll that is not acknowledged.
    {
        // The stall makes the status read necessary here. The code in 0x01000000 is zero, yet the
        // high byte still makes it an I2cError.
        Endpoint ep(Script({{Stalled(Out(0x92, 0, 0x00A0, {}))}, ProbeWord(0x01000000)}));
        EXPECT_THROW(cyrequests::i2c::Transfer(ep, 0, 0xA0, nullptr, 0, nullptr, 0, 10, 10), cyrequests::I2cError);
    }
}

TEST(I2cRequests, RefusedBeforeAnyTraffic) {
    // One endpoint with an empty script serves both refusals, since neither is to use it.
    Endpoint ep({});
    unsigned char data[4] = {};
    unsigned char sub[3] = {};
    // The request has no field for a bus: another bus would silently be bus 0.
    EXPECT_THAT([&] { cyrequests::i2c::Transfer(ep, 1, 0xA0, nullptr, 0, data, 4, 10, 10); },
                ThrowsMessage<std::invalid_argument>(HasSubstr("bus 1")));
    // A third sub-address byte has no place in the 16-bit value field, so the length is refused
    // instead of cut.
    EXPECT_THROW(cyrequests::i2c::Transfer(ep, 0, 0xA0, sub, 3, data, 4, 10, 10), std::invalid_argument);
}

TEST(I2cRequests, ShortReadIsAFailure) {
    unsigned char data[4] = {};
    // Two of four bytes arrive without a stall; a short read has to be an error of its own, or the
    // caller would take the zeros left in the buffer for data.
    Endpoint ep({In(0x92, 0, 0x00A1, 4, {1, 2})});
    EXPECT_THROW(cyrequests::i2c::Transfer(ep, 0, 0xA1, nullptr, 0, data, 4, 10, 10), cyrequests::GenericError);
}

// A transfer is two exchanges, the outgoing bytes and then the incoming ones, both with the same
// value and index. The arguments 1 and 2 differ, so swapping them would show: 1 goes into the
// index and 2 into the value.
TEST(SpiRequests, OutThenInOnTheSameSlave) {
    const unsigned char tx[] = {0x05, 0x00};
    unsigned char rx[2] = {};
    {
        Endpoint ep({Out(0xD5, 2, 1, {0x05, 0x00}), In(0xD5, 2, 1, 2, {0xFF, 0x03})});
        cyrequests::spi::Transfer(ep, 1, 2, tx, rx, 2, 10, 10);
        EXPECT_EQ(rx[1], 0x03);
    }
    {
        // The write part succeeds and the read part brings one byte of two, which fails the whole
        // transfer.
        Endpoint ep({Out(0xD5, 0, 0, {0x05, 0x00}), In(0xD5, 0, 0, 2, {0x01})});
        EXPECT_THROW(cyrequests::spi::Transfer(ep, 0, 0, tx, rx, 2, 10, 10), cyrequests::GenericError);
    }
    {
        // After the stalled write comes the status read and not the read part. The high byte 0x03
        // selects XilError.
        Endpoint ep(Script({{Stalled(Out(0xD5, 0, 0, {0x05, 0x00}))}, ProbeWord(0x03000015)}));
        EXPECT_THROW(cyrequests::spi::Transfer(ep, 0, 0, tx, rx, 2, 10, 10), cyrequests::XilError);
    }
}

TEST(AxiRequests, AddressSplitAndResponses) {
    {
        // The 32-bit address is split across two 16-bit fields, low half in the value and high
        // half in the index: 0x12345678 gives 0x5678 and 0x1234.
        Endpoint ep({In(0xB1, 0x5678, 0x1234, 4, Le32(0xCAFEF00D))});
        EXPECT_EQ(cyrequests::axi::Read(ep, 0x12345678, 10, 10), 0xCAFEF00Du);
    }
    {
        // Same split for a write, 0x40000004 giving 0x0004 and 0x4000. The data goes out low byte
        // first, and a status read confirms it, which a successful read does without.
        Endpoint ep({Out(0xB1, 0x0004, 0x4000, Le32(0x01020304)), ProbeOk()});
        cyrequests::axi::Write(ep, 0x40000004, 0x01020304, 10, 10);
    }
    {
        Endpoint ep({In(0xB1, 0, 0, 4, {1, 2})});
        EXPECT_THROW(cyrequests::axi::Read(ep, 0, 10, 10), cyrequests::GenericError);
    }
    {
        // The high byte 0x02 selects AxiResponseError, and the rest of the word is the bus
        // response, 2.
        Endpoint ep(Script({{Stalled(In(0xB1, 0, 0, 4, {}))}, ProbeWord(0x02000002)}));
        try {
            cyrequests::axi::Read(ep, 0, 10, 10);
            ADD_FAILURE() << "no error raised";
        } catch (const cyrequests::AxiResponseError& e) {
            EXPECT_EQ(e.Code(), 2);
        }
    }
}

}  // namespace

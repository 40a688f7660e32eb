// The second family's requests against scripted endpoints: its status word is read without a
// probe and its own codes come first; chip layouts; register images.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kolprequests/requests.hpp"
#include "scripted_endpoint.hpp"

namespace {

using namespace scripted;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// The status exchange of this family: a plain four-byte read of request 0x00, scripted directly
// behind the request it reports on.
Exchange Word(std::uint32_t word) { return In(0x00, 0, 0, 4, Le32(word)); }

// Builds a layout reply: rows and columns as two 32-bit words, then bytes that equal their own
// offset, so the first chip entry is 8 and the last of a full reply is 255. A smaller `total` cuts
// the entries short but leaves the eight header bytes whole.
std::vector<std::uint8_t> Layout(std::uint32_t rows, std::uint32_t columns, std::size_t total = 256) {
    std::vector<std::uint8_t> reply = Concat(Le32(rows), Le32(columns));
    for (std::size_t i = reply.size(); i < total; ++i) reply.push_back(static_cast<std::uint8_t>(i));
    return reply;
}

TEST(KolpStatus, OwnCodesFirstThenTheCommonTable) {
    struct Case {
        std::uint32_t word;
        std::string message;  // "" for no error
    };
    const Case cases[] = {
        {0x04000000, "KOLPRequests error 0: Requested bias value is above valid range."},
        {0x04000001, "KOLPRequests error 1: Requested bias value is below valid range."},
        {0x04000007, "KOLPRequests error 7: Specified dac value is out of range."},
        {0x04000008, "KOLPRequests error 8: Unknown KOLPError_t"},
        {0x01000001, "I2c error 1: Slave NACK-ed the first byte of the preamble."},
        {0xFFFFFFFF, "Pending"},
        {0x00000000, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // No probe: the word is read straight away.
        Endpoint ep({Out(0x10, 0, 0, {0, 0, 0x20, 0x41}), Word(c.word)});
        // An empty expected message means that the call has to succeed. The other cases are caught
        // as cyrequests::GenericError, so the family's own exception has to derive from it for
        // existing handlers to work.
        if (c.message.empty())
            EXPECT_NO_THROW(kolprequests::bias::SetVoltage(ep, 10.0f, 10, 10));
        else
            EXPECT_THAT([&] { kolprequests::bias::SetVoltage(ep, 10.0f, 10, 10); },
                        ThrowsMessage<cyrequests::GenericError>(StrEq(c.message)));
    }
}

TEST(KolpStatus, StalledRequestsAndUnreadableWords) {
    {
        // Here the request itself stalls, and the status word still supplies the precise error.
        Endpoint ep({Stalled(Out(0x10, 0, 0, {0, 0, 0x20, 0x41})), Word(0x04000000)});
        try {
            kolprequests::bias::SetVoltage(ep, 10.0f, 10, 10);
            ADD_FAILURE() << "no error raised";
        } catch (const kolprequests::KOLPRequestsError& e) {
            // Code 0 is a real error in this family: the high byte 0x04 keeps the word different
            // from the all-zero word for success.
            EXPECT_EQ(e.Code(), 0);
        }
    }
    {
        // A stall with a zero status word remains a failure, just without a known cause.
        Endpoint ep({Stalled(Out(0x1C, 0, 0, {})), Word(0)});
        EXPECT_THAT([&] { kolprequests::acquisition::Stop(ep, 10, 10); },
                    ThrowsMessage<cyrequests::GenericError>(StrEq("Unknown error - last error is zero")));
    }
    {
        // When the status read stalls as well, that second failure is what gets reported, as no
        // word is there to decode.
        Endpoint ep({Stalled(Out(0x1A, 0, 0, {})), Stalled(Word(0))});
        EXPECT_THAT([&] { kolprequests::pixel::WriteReadConfigurationMatrix(ep, 10, 10); },
                    ThrowsMessage<cyrequests::GenericError>(StrEq("GetLastError stalled")));
    }
    {
        // Completed requests without data are not followed by a status read.
        Endpoint ep({Out(0x1C, 0, 0, {}), Out(0x1A, 0, 0, {})});
        kolprequests::acquisition::Stop(ep, 10, 10);
        kolprequests::pixel::WriteReadConfigurationMatrix(ep, 10, 10);
    }
}

TEST(KolpBias, ReadingIsNotFollowedByAStatusRead) {
    // The expected bytes come from the float's own bit pattern, 0xC22A0000 for -42.5f, so the
    // result can be compared for exact equality.
    std::uint32_t bits;
    const float volts = -42.5f;
    std::memcpy(&bits, &volts, 4);
    {
        Endpoint ep({In(0x10, 0, 0, 4, Le32(bits))});
        EXPECT_EQ(kolprequests::bias::GetVoltage(ep, 10, 10), volts);
    }
    {
        // Two of the four bytes arrive; the reply is refused and not turned into a voltage.
        Endpoint ep({In(0x10, 0, 0, 4, {1, 2})});
        EXPECT_THROW(kolprequests::bias::GetVoltage(ep, 10, 10), cyrequests::GenericError);
    }
}

// The shutter time goes out as the raw float, low byte first: 1.0f is 0x3F800000 and 0.5f is
// 0x3F000000. The two calls differ in the request number, 0x19 and 0x1B, and both are followed by
// a status read, unlike Stop.
TEST(KolpFrames, ShutterTimeAsFloat) {
    Endpoint ep({Out(0x19, 0, 0, {0, 0, 0x80, 0x3F}), Word(0), Out(0x1B, 0, 0, {0, 0, 0, 0x3F}), Word(0)});
    kolprequests::acquisition::AcquireFrame(ep, 1.0f, 10, 10);
    kolprequests::acquisition::AcquireMultiFrame(ep, 0.5f, 10, 10);
}

TEST(KolpFsr, ChipInTheHighByteOfTheIndex) {
    // The image runs from 0xA0 to 0xBF, so no byte equals the zeros that the output buffers start
    // with.
    std::vector<std::uint8_t> image(32);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(0xA0 + i);
    {
        // Chip 1 gives index 0x0100 and chip 3 gives 0x0300, with the low byte left at zero. The
        // status word is read after the image, so reads are confirmed here as well as writes.
        Endpoint ep({In(0x16, 0, 0x0100, 32, image), Word(0), In(0x16, 0, 0x0300, 32, image), Word(0)});
        unsigned char out[32] = {};
        kolprequests::chip::ReadFsr(ep, 1, out, 10, 10);
        EXPECT_EQ(std::vector<std::uint8_t>(out, out + 32), image);
        kolprequests::chip::ReadFsr(ep, 3, out, 10, 10);
    }
    {
        Endpoint ep({Out(0x16, 0, 0x0200, image), Word(0)});
        kolprequests::chip::WriteFsr(ep, 2, image.data(), 10, 10);
    }
    {
        // One byte of 32 is missing. The filler 0xEE would appear in the output if bytes were
        // copied there before the length check, so the length has to be settled first.
        Endpoint ep({In(0x16, 0, 0x0000, 32, std::vector<std::uint8_t>(31, 0xEE))});
        unsigned char out[32] = {};
        EXPECT_THROW(kolprequests::chip::ReadFsr(ep, 0, out, 10, 10), cyrequests::GenericError);
        EXPECT_EQ(out[0], 0) << "a refused image must not reach the caller";
    }
}

TEST(KolpLayout, RowsColumnsAndBounds) {
    struct Case {
        std::uint32_t rows;
        std::uint32_t columns;
        bool accepted;
    };
    // After the eight header bytes a 256-byte reply has room for 248 entries: 8 x 31 fills it
    // exactly, 249 x 1 is one too many. The last two rows defeat a check of the product alone:
    // 0xFFFFFFFF x 0 is 0, and 0x10000 x 0x10000 is 2^32, which wraps to 0 in 32 bits. Zero rows
    // and columns are a valid, empty layout.
    const Case cases[] = {{2, 2, true},  {1, 1, true},   {0, 0, true},    {4, 1, true},         {8, 31, true},
                          {16, 16, false}, {249, 1, false}, {1, 249, false}, {0xFFFFFFFF, 0, false},
                          {0x10000, 0x10000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << "x" << c.columns);
        // The reply has its full 256 bytes in each case, so a refusal comes from the counts and
        // not from a short reply.
        Endpoint ep({In(0x15, 0, 0, 256, Layout(c.rows, c.columns))});
        if (c.accepted) {
            const auto config = kolprequests::chip::GetChipConfiguration(ep, 10, 10);
            EXPECT_EQ(config.rowCount, c.rows);
            EXPECT_EQ(config.columnCount, c.columns);
            // ASSERT and not EXPECT, because the loops below index by the expected counts and
            // would run past a smaller vector.
            ASSERT_EQ(config.rows.size(), c.rows);
            // Entries are stored row by row behind the header, so entry (r, col) equals its offset
            // 8 + r * columns + col: in a 2 x 2 layout, row 1 column 0 holds 10.
            for (std::uint32_t r = 0; r < c.rows; ++r) {
                ASSERT_EQ(config.rows[r].size(), c.columns);
                for (std::uint32_t col = 0; col < c.columns; ++col)
                    EXPECT_EQ(config.rows[r][col], static_cast<std::uint8_t>(8 + r * c.columns + col));
            }
        } else {
            try {
                kolprequests::chip::GetChipConfiguration(ep, 10, 10);
                ADD_FAILURE() << "accepted";
            } catch (const kolprequests::KOLPRequestsError& e) {
                // The overflow is found on the host side, with no status word scripted, but
                // carries the family's own code 5, so callers handle it like a device error.
                EXPECT_EQ(e.Code(), 5);
                EXPECT_STREQ(e.what(), "KOLPRequests error 5: Chip config buffer overflow.");
            }
        }
    }
}

TEST(KolpLayout, ReplyTooShortForItsOwnLayout) {
    {
        // Two by two needs 8 + 4 = 12 bytes and 11 arrive. The counts are within bounds, so this
        // is a GenericError for the short reply and not the overflow code.
        Endpoint ep({In(0x15, 0, 0, 256, Layout(2, 2, 11))});
        EXPECT_THROW(kolprequests::chip::GetChipConfiguration(ep, 10, 10), cyrequests::GenericError);
    }
    {
        // Three bytes do not even hold the row count, so the length has to be checked before the
        // header is decoded.
        Endpoint ep({In(0x15, 0, 0, 256, {2, 0, 0})});
        EXPECT_THROW(kolprequests::chip::GetChipConfiguration(ep, 10, 10), cyrequests::GenericError);
    }
    {
        // With a stalled request the error comes from the device's status word, code 4 here, not
        // from a check of the reply.
        Endpoint ep({Stalled(In(0x15, 0, 0, 256, {})), Word(0x04000004)});
        EXPECT_THAT([&] { kolprequests::chip::GetChipConfiguration(ep, 10, 10); },
                    ThrowsMessage<kolprequests::KOLPRequestsError>(
                        StrEq("KOLPRequests error 4: Specified chip index is out of range.")));
    }
}

}  // namespace

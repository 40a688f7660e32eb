/*
 * Tests that the Base64 codec is strict: each byte string has one accepted text, and anything else
 * is refused. A table checks both directions on known pairs, a list of malformed texts checks
 * refusal, and two loops cover single-character changes and many lengths. Both forms of
 * Base64Decode are used, the one returning an optional and the one filling a vector.
 */
#include "vexo_config/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vexo_config::Base64Decode;
using vexo_config::Base64Encode;

// Converting char to std::uint8_t wraps modulo 256, so "\xfb" becomes 251 even where char is
// signed.
std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// std::string members carry their length, which lets the three-zero-byte case hold NULs.
struct ValidCase {
    std::string text;
    std::string decoded;
};

// RFC 4648 section 10, plus bytes that use "+" and "/".
const ValidCase kValid[] = {
    {"", ""},
    {"Zg==", "f"},
    {"Zm8=", "fo"},
    {"Zm9v", "foo"},
    {"Zm9vYg==", "foob"},
    {"Zm9vYmE=", "fooba"},
    {"Zm9vYmFy", "foobar"},
    {"+/+/", "\xfb\xff\xbf"},
    {"AAAA", std::string("\0\0\0", 3)},
};

TEST(Base64, DecodesCanonicalText) {
    for (const auto& c : kValid) {
        SCOPED_TRACE(c.text);
        const auto decoded = Base64Decode(c.text);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, Bytes(c.decoded));
        EXPECT_EQ(Base64Encode(*decoded), c.text);
    }
}

TEST(Base64, RefusesEverythingButStrictBase64) {
    const std::string invalid[] = {
        "Zg",             // no padding
        "Zg=",            // short padding
        "Zm9vYg",         // missing padding after full groups
        "Z===",           // three padding characters
        "====",
        "Z=g=",           // padding inside a group
        "Zg==Zg==",       // padding before the end
        "Zh==",           // unused bits set: would decode to "f" as well
        "Zm9=",           // unused bits set in a two-byte group
        " Zg==",          // white space anywhere
        "Zg== ",
        "Zm9v\nYg==",     // a line break between groups
        "Zm9vYg==\n",
        "Zm9v\r\nYg==",
        "Zm9v\tYg==",
        "-_-_",           // URL-safe alphabet
        "Zm9v.mFy",
        std::string("Zm\0v", 4),
        "Zm9v\xc3\xa9YmFy",
    };
    for (const std::string& text : invalid) {
        SCOPED_TRACE(testing::PrintToString(text));
        // Filled beforehand, so the check for an empty vector proves that a refusal clears old
        // content.
        std::vector<std::uint8_t> out{1, 2, 3};
        EXPECT_FALSE(Base64Decode(text, out));
        EXPECT_TRUE(out.empty());
        EXPECT_FALSE(Base64Decode(text).has_value());
    }
}

// The base text has no padding, so all six bits of each character carry data and any alphabet
// character fits anywhere. "=" fails even in the last place: the "V" before it would leave unused
// bits set.
TEST(Base64, EveryCharacterOutsideTheAlphabetIsRefusedInEveryPosition) {
    const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // An int counter can reach 256 and end the loop; an 8-bit one would wrap.
    for (int c = 0; c < 256; ++c) {
        const char ch = static_cast<char>(c);
        const bool in_alphabet = alphabet.find(ch) != std::string::npos;
        for (std::size_t pos = 0; pos < 8; ++pos) {
            std::string text = "QUJDREVG";  // "ABCDEF"
            text[pos] = ch;
            EXPECT_EQ(Base64Decode(text).has_value(), in_alphabet)
                << "character " << c << " at " << pos;
        }
    }
}

// Covers lengths 1 to 600, hence every remainder modulo 3. As 167 is odd, any 256 consecutive n
// give all byte values; the first are 13, 180 and 91.
TEST(Base64, RoundTripsEveryLengthAndByteValue) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t n = 0; n < 600; ++n) {
        bytes.push_back(static_cast<std::uint8_t>(n * 167 + 13));
        const std::string text = Base64Encode(bytes);
        ASSERT_EQ(text.size() % 4, 0u);
        const auto decoded = Base64Decode(text);
        ASSERT_TRUE(decoded.has_value()) << n;
        ASSERT_EQ(*decoded, bytes) << n;
    }
}

}  // namespace

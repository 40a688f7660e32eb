// Strict base64 (RFC 4648 standard alphabet, "=" padding) for the pixel configuration blocks of
// the XML detector configuration.
//
// The decoder accepts exactly the canonical encoding of some byte string and nothing else: the
// text is a whole number of four-character groups, "=" appears only as the last one or two
// characters, the bits that padding leaves unused are zero, and there is no white space, no
// line break and no URL-safe alphabet. A configuration block that is off by one character must
// be refused rather than decoded into a shifted pixel matrix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexo_config {

// Bytes that a text of `length` characters can decode to at most.
constexpr std::size_t Base64MaxDecodedSize(std::size_t length) { return length / 4 * 3; }

// Replaces `out` with the decoded bytes and returns true, or returns false and leaves `out`
// empty when the text is not strict base64.
bool Base64Decode(std::string_view text, std::vector<std::uint8_t>& out);
std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

// The canonical encoding, padded with "=".
std::string Base64Encode(std::span<const std::uint8_t> bytes);

}  // namespace vexo_config

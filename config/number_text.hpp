// Whole-text number conversions shared by the configuration readers.
//
// They read like std::stoi / std::stod (leading white space, an optional sign, the C library's
// number syntax) but also require that nothing but white space follows the number: "15abc" in a
// configuration is a typing error, and reading it as 15 would load a wrong DAC without a word.
// Failures throw std::invalid_argument or std::out_of_range whose text is "stoi" or "stod",
// the texts the standard conversions use.
#pragma once

#include <string>
#include <string_view>

namespace vexo_config::detail {

int ParseWholeInt(const std::string& text);
double ParseWholeDouble(const std::string& text);

// One white-space-free token: optional sign, decimal digits, nothing else.
int ParseIntToken(std::string_view token);

// The C locale's white space: space, \t, \n, \v, \f, \r.
constexpr bool IsSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace vexo_config::detail

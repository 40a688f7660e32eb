// The text of a failure, for logs, failure summaries and last-error texts.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace vexo {

// What a failure that is not a std::exception is described as, unless the caller names another text.
inline constexpr std::string_view kUnknownException = "Unknown exception";

// what() of a std::exception, `unknown` for anything else, empty for no failure. Call with
// std::current_exception() inside a catch (...) block.
std::string DescribeException(const std::exception_ptr& failure, std::string_view unknown = kUnknownException);

}  // namespace vexo

// The exception types that select the C interface's return codes. Everything else that is
// thrown inside the library maps to -1 (or -3 for std::out_of_range, -2 for
// std::bad_any_cast); see the call frame.
#pragma once

#include <stdexcept>

namespace vexo_sdkcpp::exception {

// No implementation for the asked service interface (-2).
class UnsupportedInterface : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An operation that is not allowed in the current state (-2).
class InvalidOperation : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A device locator that the transport does not accept (-3).
class InvalidLocator : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A null argument or a missing object where one is required (-5).
class NullPointer : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace vexo_sdkcpp::exception

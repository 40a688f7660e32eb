/*
 * Turns failures into exceptions and exceptions into the integer codes, stored text and log lines
 * that a C caller can use. The Throw helpers raise typed exceptions from inside a call; the detail
 * functions then take the captured exception_ptr and derive the message, the log line and the code
 * from it independently. The last two are noexcept, so handling a failure cannot let a second one
 * escape from them.
 */
#include "vexo_sdkcpp/call_frame.hpp"

#include <any>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "vexo_base/exception_text.hpp"
#include "vexo_log/log.hpp"

namespace vexo {

// The name ends up in the message, so a null count_ passed under that name reads: Argument
// "count_" is null pointer.
void ThrowNullPointerWhenNullptr(const void* p, std::string_view name) {
    if (p == nullptr)
        throw vexo_sdkcpp::exception::NullPointer(fmt::format("Argument \"{:s}\" is null pointer", name));
}

void ThrowInvalidOperationWhenNullptr(const void* p, std::string_view message) {
    if (p == nullptr) throw vexo_sdkcpp::exception::InvalidOperation(std::string(message));
}

void ThrowInvalidOperationWhenNotNull(const void* p, std::string_view message) {
    if (p != nullptr) throw vexo_sdkcpp::exception::InvalidOperation(std::string(message));
}

void ThrowOutOfRangeWhenNotFinite(float value, std::string_view what) {
    // Both infinities and NaN are refused; a plain range comparison would not reliably catch NaN,
    // as comparisons with it are false.
    if (!std::isfinite(value)) throw std::out_of_range(fmt::format("{:s} is not a finite number: {}", what, value));
}

void ThrowInvalidLocator(const std::string& message) {
    throw vexo_sdkcpp::exception::InvalidLocator(message);
}

namespace detail {

// A failure that is not a std::exception leaves no text.
void StoreExceptionMessage(std::exception_ptr e, std::string& message) { message = DescribeException(e, ""); }

void LogWhenException(std::exception_ptr e, std::string_view function_name) noexcept {
    // The verbosity is tested before the text is built, so a suppressed line costs no formatting.
    if (!e || !::vexo::log::Admits(::vexo::log::kVerbosityError)) return;
    try {
        VEXO_LOG_ERROR("{:s} - {:s}", function_name, DescribeException(e, "Unknown exception thrown"));
    } catch (...) {
        // A line that cannot be formatted is lost; the code and text still reach the caller.
    }
}

// A null pointer means that nothing was thrown and gives kSuccess.
int TranslateErrorCode(std::exception_ptr e) noexcept {
    if (!e) return kSuccess;
    try {
        // Rethrowing is the way to reach the exception's type; the first matching handler below
        // decides the code.
        std::rethrow_exception(e);
    } catch (const vexo_sdkcpp::exception::UnsupportedInterface&) {
        return kInvalidOperation;
    } catch (const vexo_sdkcpp::exception::InvalidOperation&) {
        return kInvalidOperation;
    } catch (const vexo_sdkcpp::exception::InvalidLocator&) {
        return kOutOfRange;
    } catch (const vexo_sdkcpp::exception::NullPointer&) {
        return kNullPointer;
    } catch (const std::bad_any_cast&) {
        // bad_any_cast is not a logic_error, so without this handler it would end as kFailure.
        return kInvalidOperation;
    } catch (const std::out_of_range&) {
        // out_of_range derives from logic_error and must be caught before it, or its own code
        // would be lost.
        return kOutOfRange;
    } catch (const std::logic_error&) {
        return kFailure;
    } catch (const std::exception&) {
        return kFailure;
    } catch (...) {
        return kFailure;
    }
}

}  // namespace detail
}  // namespace vexo

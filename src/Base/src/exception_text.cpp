/*
 * Rethrows the stored failure to reach its text, since an exception_ptr gives no direct access to
 * the object.
 */
#include "vexo_base/exception_text.hpp"

namespace vexo {

std::string DescribeException(const std::exception_ptr& failure, std::string_view unknown) {
    if (!failure) return {};
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return std::string(unknown);
    }
}

}  // namespace vexo

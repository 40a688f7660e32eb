#include "test_kit/time_limit.hpp"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

namespace vexo_test {

void FailHang(std::string_view what, std::chrono::milliseconds limit) {
    ADD_FAILURE() << what << " did not finish within " << limit.count() << " ms";
    std::fprintf(stderr, "HANG: %.*s did not finish within %lld ms\n", static_cast<int>(what.size()), what.data(),
                 static_cast<long long>(limit.count()));
    std::fflush(nullptr);
    // abort rather than exit: the core shows where the step hangs.
    std::abort();
}

}  // namespace vexo_test

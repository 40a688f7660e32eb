// vexo_ctx_new when memory runs out: at whichever allocation the failure comes, the result is
// null or a working context, never a crash, a hang or a leaked thread.
//
// This executable replaces the global allocation functions; the n-th allocation of the
// calling thread after arming fails.
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "vexo/device_context.h"
#include "vexo_log/log.hpp"

namespace {
thread_local long t_allocations_left = -1;  // -1: never fail

bool ShouldFail() {
    if (t_allocations_left < 0) return false;
    if (t_allocations_left == 0) return true;
    --t_allocations_left;
    return false;
}
}  // namespace

void* operator new(std::size_t size) {
    if (ShouldFail()) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (ShouldFail()) return nullptr;
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(ContextAllocation, FirstAllocationFailingGivesNull) {
    vexo::log::SetStderrVerbosity(vexo::log::kVerbosityInfo);
    t_allocations_left = 0;
    vexo_ctx_t* ctx = vexo_ctx_new();
    t_allocations_left = -1;
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(vexo::log::StderrVerbosity(), vexo::log::kVerbosityOff)
        << "standard-error output is switched off even when the context cannot be made";
}

TEST(ContextAllocation, EveryLaterAllocationFailingGivesNullOrAWorkingContext) {
    int nulls = 0;
    for (long n = 1; n < 200; ++n) {
        t_allocations_left = n;
        vexo_ctx_t* ctx = vexo_ctx_new();
        const bool all_succeeded = t_allocations_left > 0;
        t_allocations_left = -1;
        if (ctx == nullptr) {
            ++nulls;
            continue;
        }
        int opened = -1;
        EXPECT_EQ(vexo_dev_is_opened(ctx, &opened), 0) << "allocation " << n;
        EXPECT_EQ(opened, 0);
        EXPECT_EQ(vexo_ctx_delete(ctx), 0);
        if (all_succeeded) break;
    }
    EXPECT_GT(nulls, 0) << "no allocation of vexo_ctx_new was made to fail";
}

}  // namespace

// A broken property of a fuzz target: say which, then abort so that libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>

#define VEXO_FUZZ_FAIL(what)                                                         \
    do {                                                                             \
        std::fprintf(stderr, "property violated (line %d): %s\n", __LINE__, (what)); \
        std::abort();                                                                \
    } while (false)

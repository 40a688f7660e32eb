// libtbb is not built with ThreadSanitizer, so the hand-offs it makes between its threads
// (a filter object built on the thread that starts the pipeline and run by a worker, a
// record passed from one filter to the next, its own frees while workers stop) are
// invisible to it and look like races. Ignored here: accesses made by libtbb itself and
// races whose innermost frame is oneTBB's pipeline plumbing. Our filter bodies are still
// checked in full (records pass as tokens, see pipeline_guard.hpp).
#if defined(__SANITIZE_THREAD__)
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "called_from_lib:libtbb.so.12\n"
           "race_top:libtbb.so.12\n"
           "race_top:oneapi/tbb/detail/_pipeline_filters.h\n";
}
#endif

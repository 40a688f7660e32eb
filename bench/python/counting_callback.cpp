// A C data callback that counts what reaches it: deliveries and records of the kind the mode's
// delivery carries (records, vector elements, bins, frame pixels or raw bytes). The Python
// acquisition benchmark registers it through ctypes as the baseline with no Python in the
// delivery path, and the log function that drops the library's lines.
#include <atomic>
#include <cstdint>

#include "vexo/acquisition.h"
#include "vexo/acquisition_tpx.h"
#include "vexo/acquisition_tpx3.h"
#include "vexo/logging.h"

extern "C" {

enum vexo_bench_kind { kRecords = 0, kVectors = 1, kHitCounters = 2, kItots = 3, kFrames = 4, kRaw = 5 };

struct vexo_bench_counts {
    int kind;  // vexo_bench_kind
    std::atomic<std::uint64_t> deliveries;
    std::atomic<std::uint64_t> records;
};

__attribute__((visibility("default"))) void vexo_bench_count(vexo_acq_t* acq, void* user_data) {
    auto* counts = static_cast<vexo_bench_counts*>(user_data);
    unsigned long long n = 0;
    const void* data = nullptr;
    int code = -1;
    switch (counts->kind) {
    case kRecords: code = vexo_acq_tpx3_get_packet_count(acq, &n); break;
    case kVectors: code = vexo_acq_tpx3_get_vec_length(acq, &n); break;
    case kHitCounters: code = vexo_acq_tpx3_get_binned_hitcounters_count(acq, &n); break;
    case kItots: code = vexo_acq_tpx3_get_binned_itots_count(acq, &n); break;
    case kFrames:
        code = vexo_acq_tpx_get_frame_count(acq, &n);
        n *= 65536;
        break;
    case kRaw: code = vexo_acq_raw_get_data(acq, &data, &n); break;
    }
    counts->records.fetch_add(code == 0 ? n : 0, std::memory_order_relaxed);
    counts->deliveries.fetch_add(1, std::memory_order_release);
}

__attribute__((visibility("default"))) void vexo_bench_discard_log(const char*, Severity, void*) {}

}  // extern "C"

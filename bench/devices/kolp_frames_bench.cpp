// Hardware-triggered Timepix frames of a four-chip second-family detector through the C
// interface: begin, the first 256 chip frames (64 exposures of 512 KiB) at the data callback,
// abort, end. The emulator sends frames as fast as the host reads them.
//
// The emulator lives beneath libusb through umockdev, so run it under umockdev-wrapper:
//
//     umockdev-wrapper <build>/bench/devices/bench_devices_kolp_frames
//
// Reported over wall-clock time: bytes_per_second and frames/s (chip frames of 128 KiB).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "vexo/acquisition.h"
#include "vexo/acquisition_tpx.h"
#include "vexo/chip.h"
#include "vexo/device_context.h"
#include "vexo/logging.h"
#include "vexo/trigger.h"
#include "vexo_emu/emulator.hpp"
#include "vexo_log/log.hpp"

namespace {

constexpr std::uint64_t kChipFrameBytes = 131072;
constexpr std::uint64_t kFramesPerRun = 256;

void Discard(const char*, Severity, void*) {}

// Shared between the thread that delivers data and the benchmark thread: the mutex guards the
// frame total, and the condition variable wakes the waiter after each delivery.
struct Counter {
    std::mutex mutex;
    std::condition_variable arrived;
    std::uint64_t frames = 0;

    static void Callback(vexo_acq_t* acq, void* user) {
        auto& self = *static_cast<Counter*>(user);
        unsigned long long count = 0;
        vexo_acq_tpx_get_frame_count(acq, &count);
        {
            std::lock_guard lock(self.mutex);
            self.frames += count;
        }
        // Notified after the lock is released, so the woken thread does not run straight into a
        // held mutex.
        self.arrived.notify_all();
    }
    // Returns false if the count is not reached within 60 s. The predicate is tested before
    // sleeping, so frames that arrived earlier are not missed, and >= covers a delivery that
    // carries the total past the target.
    bool WaitFor(std::uint64_t count) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(60), [&] { return frames >= count; });
    }
};

struct Opened {
    std::unique_ptr<vexo_emu::Emulator> emulator;
    vexo_ctx_t* ctx = nullptr;

    Opened() {
        vexo::log::SetStderrVerbosity(vexo::log::kVerbosityWarning);
        emulator = std::make_unique<vexo_emu::Emulator>();
        vexo_emu::DeviceProfile profile;
        profile.device_type = 8;
        profile.chips = 4;
        profile.firmware_items = true;
        profile.serial = "KBENCH";
        emulator->Attach(profile);
        ctx = vexo_ctx_new();
        vexo_log_frmt format{false, false, false, true};
        vexo_log_set_func(ctx, Discard, nullptr, &format);
        // The calls run left to right and stop at the first nonzero result, so the chip refresh
        // and trigger settings run only on an opened device. The shutter is 1 ms.
        if (vexo_dev_open(ctx, ("usb:sn:" + *profile.serial).c_str()) != 0 || vexo_chip_refresh(ctx) != 0 ||
            vexo_trigger_mode_select(ctx, "hardware-start-shutter-duration") != 0 ||
            vexo_trigger_set_shutter_duration(ctx, 0.001f) != 0)
            throw std::runtime_error("opening the emulated detector failed");
    }
    ~Opened() {
        // The context goes before the emulator, which hosts the device it has open.
        vexo_dev_close(ctx);
        vexo_ctx_delete(ctx);
        emulator.reset();
    }
};

void BM_HardwareFramesFourChips(benchmark::State& state) {
    Opened opened;
    Counter counter;
    vexo_acq_set_data_callback(opened.ctx, "1", &Counter::Callback, &counter);
    std::uint64_t frames = 0;
    for (auto _ : state) {
        {
            // Reset before begin, so the new run's first deliveries count and the previous run's
            // frames do not satisfy the wait.
            std::lock_guard lock(counter.mutex);
            counter.frames = 0;
        }
        if (vexo_acq_begin(opened.ctx, "1") != 0) {
            state.SkipWithError("begin failed");
            break;
        }
        const bool arrived = counter.WaitFor(kFramesPerRun);
        // Abort and end also run after a timed-out wait, so an acquisition that began is ended
        // before the loop is left.
        vexo_acq_abort(opened.ctx, "1");
        const int ended = vexo_acq_end(opened.ctx, "1");
        if (!arrived || ended != 0) {
            state.SkipWithError("frames missing or end failed");
            break;
        }
        // Adds what was really delivered, which may exceed 256 because frames can still arrive
        // after the wait returns: 260 frames count as 34,078,720 bytes.
        std::lock_guard lock(counter.mutex);
        frames += counter.frames;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(frames * kChipFrameBytes));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

// Wall-clock time is needed because this thread sleeps while waiting for frames, so its CPU time
// would overstate the rates.
BENCHMARK(BM_HardwareFramesFourChips)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

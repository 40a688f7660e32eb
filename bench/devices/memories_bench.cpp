// Whole-EEPROM (64 KiB) and 1 MiB flash reads through vexo_flash_* from emulated detectors:
// the 24CS512 in 128-byte I2C pieces, the S25FS128S in 256-byte fast reads, the generic flash
// of type 8 in 512-byte blocks (a block configuration and a read each).
//
// The emulator lives beneath libusb through umockdev, so run it under umockdev-wrapper:
//
//     umockdev-wrapper <build>/bench/devices/bench_devices_memories
//
// Reported as bytes_per_second over wall-clock time (the transfers run on other threads too).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "memory_model.hpp"
#include "vexo/device_context.h"
#include "vexo/flash.h"
#include "vexo/logging.h"
#include "vexo_emu/emulator.hpp"
#include "vexo_log/log.hpp"

namespace {

void Discard(const char*, Severity, void*) {}

// One emulated detector of `type` opened with the memory model.
struct Opened {
    std::unique_ptr<vexo_emu::Emulator> emulator;
    vexo_ctx_t* ctx = nullptr;

    explicit Opened(int type) {
        vexo::log::SetStderrVerbosity(vexo::log::kVerbosityWarning);
        memories_test::RegisterMemoryModel(true);
        emulator = std::make_unique<vexo_emu::Emulator>();
        vexo_emu::DeviceProfile profile;
        profile.device_type = type;
        profile.serial = "BENCH" + std::to_string(type);
        emulator->Attach(profile);
        ctx = vexo_ctx_new();
        // The lines of every bus transfer are formatted as for a user's log function, and dropped.
        vexo_log_frmt format{false, false, false, true};
        vexo_log_set_func(ctx, Discard, nullptr, &format);
        if (vexo_dev_open(ctx, ("usb:sn:" + *profile.serial).c_str()) != 0) throw std::runtime_error("open failed");
    }
    ~Opened() {
        vexo_dev_close(ctx);
        vexo_ctx_delete(ctx);
        emulator.reset();
        memories_test::RegisterMemoryModel(false);
    }
};

void ReadWhole(benchmark::State& state, int type, const std::string& id, std::size_t length) {
    Opened opened(type);
    std::vector<std::uint8_t> buffer(length);
    for (auto _ : state) {
        std::size_t n = length;
        if (vexo_flash_read(opened.ctx, id.c_str(), 0, buffer.data(), &n) != 0 || n != length) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
}

void BM_EepromWhole(benchmark::State& state) { ReadWhole(state, 5, memories_test::EepromId(0), 0x10000); }
void BM_SpiFlash1MiB(benchmark::State& state) { ReadWhole(state, 5, memories_test::SpiFlashId(0), 1 << 20); }
void BM_GenericFlash1MiB(benchmark::State& state) { ReadWhole(state, 8, memories_test::kGenericId, 1 << 20); }

BENCHMARK(BM_EepromWhole)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_SpiFlash1MiB)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_GenericFlash1MiB)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

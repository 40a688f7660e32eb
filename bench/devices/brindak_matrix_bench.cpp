// One pixel-matrix write with its read-back on a first-family detector (type 5) through the C
// interface: the 4-byte header and 128 blocks of the matrix as item requests, the read-back
// request, 65,536 pixel-configuration packets on the data endpoint and their comparison. The
// endpoint is drained before each write, as every write does.
//
// The emulator lives beneath libusb through umockdev, so run it under umockdev-wrapper:
//
//     umockdev-wrapper <build>/bench/devices/bench_devices_brindak_matrix
//
// Reported over wall-clock time: the time of one write with its read-back.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "vexo/chip.h"
#include "vexo/configuration.h"
#include "vexo/device_context.h"
#include "vexo/logging.h"
#include "vexo_emu/emulator.hpp"
#include "vexo_log/log.hpp"

namespace {

void Discard(const char*, Severity, void*) {}

struct Opened {
    std::unique_ptr<vexo_emu::Emulator> emulator;
    vexo_ctx_t* ctx = nullptr;

    Opened() {
        vexo::log::SetStderrVerbosity(vexo::log::kVerbosityWarning);
        emulator = std::make_unique<vexo_emu::Emulator>();
        vexo_emu::DeviceProfile profile;
        profile.device_type = 5;
        profile.serial = "BBENCH";
        emulator->Attach(profile);
        ctx = vexo_ctx_new();
        vexo_log_frmt format{false, false, false, true};
        vexo_log_set_func(ctx, Discard, nullptr, &format);
        if (vexo_dev_open(ctx, ("usb:sn:" + *profile.serial).c_str()) != 0 || vexo_chip_refresh(ctx) != 0)
            throw std::runtime_error("opening the emulated detector failed");
    }
    ~Opened() {
        vexo_dev_close(ctx);
        vexo_ctx_delete(ctx);
        emulator.reset();
    }
};

void CountBad(const int*, unsigned long long count, void* user) { *static_cast<unsigned long long*>(user) = count; }

void BM_MatrixWriteWithReadBack(benchmark::State& state) {
    Opened opened;
    std::vector<std::uint8_t> matrix(vexo_emu::BrindakPixelMatrix::kMatrixBytes);
    for (std::size_t i = 0; i < matrix.size(); ++i) matrix[i] = static_cast<std::uint8_t>(i * 37);
    for (auto _ : state) {
        unsigned long long bad = ~0ull;
        if (vexo_load_configuration_matrix(opened.ctx, reinterpret_cast<const char*>(matrix.data()), matrix.size(),
                                           &CountBad, &bad) != 0 ||
            bad != 0) {
            state.SkipWithError("the write or its read-back failed");
            break;
        }
    }
}

BENCHMARK(BM_MatrixWriteWithReadBack)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Packets per second through the sorted and the three binned handlers: a generated shutter
// of full buffers is fed as the consumer thread would feed it, and the clock stops when the
// last buffer has stopped the pipeline and every delivery has been made. The worker count is
// limited with tbb::global_control (the handler's own two threads come on top, as in an
// acquisition). The data-driven handler, which decodes on the feeding thread, is the
// reference: each sorted run also decodes the same shutter that way and reports the ratio
// of the two CPU times per packet (cpu_vs_dd), and the same against the scalar decoder alone
// (cpu_vs_scalar_dd: the data-driven decode without its vector kernels), and each run on several threads also runs the
// mode on one thread and reports its speed-up (speedup_vs_1), so that both figures come from
// the same moment of a shared machine. BM_HostMemoryCopy gives the machine's own scaling of
// memory traffic with threads, which bounds that of the modes that move the most bytes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <time.h>

#include <benchmark/benchmark.h>
#include <oneapi/tbb/global_control.h>

#include "Tpx3Pipeline/RawPacketConverter/arena.hpp"
#include "Tpx3Pipeline/RawPacketConverter/simd_decode.hpp"
#include "Tpx3Pipeline/bin/scan_parameters.hpp"
#include "stream_generator.hpp"
#include "vexo_base/data_buffer.hpp"
#include "vexo_pipeline/data_factories.hpp"
#include "vexo_sdkcpp/acquisition.hpp"

namespace {

using vexo_sdkcpp::IAcquisitionData;

// The received buffers of one shutter, each with the stream's headroom in front, handed
// to the handler without copying (their deleter does nothing).
struct Shutter {
    std::vector<std::vector<std::byte>> storage;
    std::vector<int> sizes;
    std::size_t packets = 0;
    std::uint64_t shutterStart = 0;
    std::uint64_t lengthTicks = 0;
};

constexpr std::size_t kHeadroom = vexo::kPacketBufferHeadroom;

// An open device keeps the pool of decoded arrays warm for its acquisitions; so does this
// benchmark, whose shutters stand for the acquisitions of one open device.
const Tpx3Pipeline::RawPacketConverter::Arena::WarmHandle g_warmPool(
    Tpx3Pipeline::RawPacketConverter::ArenaAllocatorSingleton::GetInstance());

const Shutter& TheShutter() {
    static const Shutter shutter = [] {
        vexo_test::StreamOptions o;
        o.seed = 42;
        o.hitsPerTick = 2.0;  // 80 million hits a second, the link's limit
        o.maxDisorderTicks = 64;
        o.tdcPerTick = 0.0001;
        o.shutterStartTicks = 0x1000'0000;
        o.shutterLengthTicks = 16'000'000;  // about 50 full buffers
        const auto g = vexo_test::GenerateShutter(o);
        Shutter s;
        std::size_t offset = 0;
        for (std::size_t size : g.bufferSizes) {
            std::vector<std::byte> b(kHeadroom + std::max<std::size_t>(size, 1));
            std::memcpy(b.data() + kHeadroom, g.stream.data() + offset, size);
            offset += size;
            s.storage.push_back(std::move(b));
            s.sizes.push_back(int(size));
        }
        s.packets = g.PacketCount();
        s.shutterStart = g.shutterStart;
        s.lengthTicks = o.shutterLengthTicks;
        return s;
    }();
    return shutter;
}

void NoRelease(std::byte*) {}

// CPU time of all threads of the process: what the mode costs per packet, whatever else the
// machine runs at the same time.
double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Minor page faults of the process so far: fresh memory touched during a run.
long MinorFaults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

enum class Mode { DataDriven, Sorted, CountSums, ItotSums, Packets };

std::shared_ptr<vexo_pipeline::ITpx3DataHandler> MakeHandler(Mode mode, std::atomic<std::uint64_t>& sink) {
    const auto& s = TheShutter();
    // One line of 1000 bins over the whole shutter.
    const Tpx3Pipeline::Binning::ScanParameters scan{s.lengthTicks * 16 / 1000, 1000, 1};
    using F = vexo_pipeline::Tpx3DataFactory;
    switch (mode) {
    case Mode::DataDriven:
        return F::CreateTpx3DdToaTotHandler([&sink](IAcquisitionData& d) {
            sink += d.GetTpx3AcqPktDataImpl().GetTpx3PacketCount();
        });
    case Mode::Sorted:
        return F::CreateTpx3SortedDdToaTotHandler([&sink](IAcquisitionData& d) {
            sink += d.GetTpx3AcqPktDataImpl().GetTpx3PacketCount();
        });
    case Mode::CountSums:
        return F::CreateTpx3BinnedCountSumsHandler(
            [&sink](IAcquisitionData& d) { sink += d.GetTpx3AcqBinnedCtrsImpl().GetTpx3BinnedCtrsCount(); }, scan);
    case Mode::ItotSums:
        return F::CreateTpx3BinnedItotSumsHandler(
            [&sink](IAcquisitionData& d) { sink += d.GetTpx3AcqBinnedItotsImpl().GetTpx3BinnedItotsCount(); }, scan);
    case Mode::Packets:
        return F::CreateTpx3BinnedPacketsHandler(
            [&sink](IAcquisitionData& d) { sink += d.GetTpx3AcqPktDataImpl().GetTpx3PacketCount(); }, scan);
    }
    return nullptr;
}

// Feeds the whole shutter; returns when the handler has made every delivery.
void Feed(vexo_pipeline::ITpx3DataHandler& handler) {
    const auto& s = TheShutter();
    for (std::size_t i = 0; i < s.storage.size(); ++i) {
        // const_cast: the handler takes ownership-shaped buffers but only reads them.
        auto* data = const_cast<std::byte*>(s.storage[i].data()) + kHeadroom;
        handler.OnData(vexo_pipeline::DataBuffer(data, &NoRelease), s.sizes[i]);
    }
}

// CPU seconds per packet of `mode` over `rounds` shutters, handler construction and release
// excluded.
double CpuPerPacket(Mode mode, int rounds) {
    std::atomic<std::uint64_t> sink{0};
    double seconds = 0;
    for (int r = 0; r < rounds; ++r) {
        auto handler = MakeHandler(mode, sink);
        const double start = ProcessCpuSeconds();
        Feed(*handler);
        seconds += ProcessCpuSeconds() - start;
        handler.reset();
    }
    return seconds / (double(TheShutter().packets) * rounds);
}

// Wall time of one shutter, from the first buffer to the last delivery.
double WallSecondsOfShutter(Mode mode, std::atomic<std::uint64_t>& sink) {
    auto handler = MakeHandler(mode, sink);
    const auto start = std::chrono::steady_clock::now();
    Feed(*handler);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    handler.reset();
    return seconds;
}

void Run(benchmark::State& state, Mode mode) {
    const auto& s = TheShutter();
    const int threads = state.range(0) > 0 ? int(state.range(0)) : int(std::thread::hardware_concurrency());
    oneapi::tbb::global_control limit(oneapi::tbb::global_control::max_allowed_parallelism, std::size_t(threads));
    std::atomic<std::uint64_t> sink{0};
    double cpuSeconds = 0, wallSeconds = 0;
    long faults = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto handler = MakeHandler(mode, sink);
        const double cpuStart = ProcessCpuSeconds();
        const long faultsStart = MinorFaults();
        const auto wallStart = std::chrono::steady_clock::now();
        state.ResumeTiming();
        Feed(*handler);
        // The shutter's last buffer has stopped the pipeline: all deliveries are made.
        state.PauseTiming();
        wallSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        cpuSeconds += ProcessCpuSeconds() - cpuStart;
        faults += MinorFaults() - faultsStart;
        handler.reset();
        state.ResumeTiming();
    }
    benchmark::DoNotOptimize(sink.load());
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(s.packets));
    state.counters["Mpackets/s"] =
        benchmark::Counter(double(s.packets) * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
    state.counters["threads"] = threads;
    state.counters["faults/shutter"] = double(faults) / double(state.iterations());
    const double cpuPerPacket = cpuSeconds / (double(s.packets) * double(state.iterations()));
    state.counters["cpu_ns/packet"] = cpuPerPacket * 1e9;
    if (mode == Mode::Sorted) {
        const double dd = CpuPerPacket(Mode::DataDriven, 3);
        state.counters["dd_cpu_ns/packet"] = dd * 1e9;
        state.counters["cpu_vs_dd"] = cpuPerPacket / dd;
        namespace simd = Tpx3Pipeline::RawPacketConverter::simd;
        simd::Choose(simd::Choice::Scalar);
        const double scalarDd = CpuPerPacket(Mode::DataDriven, 3);
        simd::Choose(simd::Choice::Best);
        state.counters["dd_scalar_cpu_ns/packet"] = scalarDd * 1e9;
        state.counters["cpu_vs_scalar_dd"] = cpuPerPacket / scalarDd;
    }
    if (threads > 1 && mode != Mode::DataDriven) {
        // Shutters on one thread and on `threads` in turn, pair by pair, so that a pair shares
        // one moment of a shared machine; the median of the pairs' ratios is the speed-up.
        constexpr int kPairs = 5;
        std::vector<double> ratios;
        for (int r = 0; r < kPairs; ++r) {
            double oneThread = 0;
            {
                oneapi::tbb::global_control one(oneapi::tbb::global_control::max_allowed_parallelism, 1);
                oneThread = WallSecondsOfShutter(mode, sink);
            }
            ratios.push_back(oneThread / WallSecondsOfShutter(mode, sink));
        }
        std::sort(ratios.begin(), ratios.end());
        state.counters["speedup_vs_1"] = ratios[kPairs / 2];
        state.counters["speedup_min"] = ratios.front();
        state.counters["speedup_max"] = ratios.back();
    }
}

// 1, 2, 4 and 8 threads, and every core when the machine has another number of them.
void Args(benchmark::internal::Benchmark* b) {
    b->Arg(1)->Arg(2)->Arg(4)->Arg(8);
    if (std::thread::hardware_concurrency() != 8) b->Arg(0);
    b->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
}

void BM_DataDriven(benchmark::State& state) { Run(state, Mode::DataDriven); }
void BM_Sorted(benchmark::State& state) { Run(state, Mode::Sorted); }
void BM_BinnedCountSums(benchmark::State& state) { Run(state, Mode::CountSums); }
void BM_BinnedItotSums(benchmark::State& state) { Run(state, Mode::ItotSums); }
void BM_BinnedPackets(benchmark::State& state) { Run(state, Mode::Packets); }

// Each thread copies a buffer of its own, far larger than the caches, with memcpy: bytes
// read and written per second by all threads together. The ratio of the runs on many threads
// and on one is how far this machine's memory traffic scales, whatever the cores could do.
void BM_HostMemoryCopy(benchmark::State& state) {
    const int threads = int(state.range(0));
    constexpr std::size_t kBytes = std::size_t{64} << 20;
    std::vector<std::vector<std::byte>> from(threads), to(threads);
    for (int t = 0; t < threads; ++t) {
        from[t].assign(kBytes, std::byte{1});
        to[t].assign(kBytes, std::byte{2});
    }
    for (auto _ : state) {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                for (int r = 0; r < 4; ++r) std::memcpy(to[t].data(), from[t].data(), kBytes);
            });
        for (auto& w : workers) w.join();
        benchmark::DoNotOptimize(to.front().data());
    }
    state.counters["GB/s"] = benchmark::Counter(double(state.iterations()) * threads * 4 * 2 * double(kBytes) / 1e9,
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HostMemoryCopy)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Decoded on the feeding thread: the worker count does not matter.
BENCHMARK(BM_DataDriven)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Sorted)->Apply(Args);
BENCHMARK(BM_BinnedCountSums)->Apply(Args);
BENCHMARK(BM_BinnedItotSums)->Apply(Args);
BENCHMARK(BM_BinnedPackets)->Apply(Args);

}  // namespace

BENCHMARK_MAIN();

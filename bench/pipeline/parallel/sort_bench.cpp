// The steps of the sorted and binned pipelines alone, on one core, in packets per second:
// the pre-sort of a decoded full buffer as the detector sends it (hits up to 64 ticks late),
// already sorted and in a harder order; a full buffer decoded into records, and decoded and
// sorted as the sorted pipeline does it (the difference is what sorting costs a packet), and
// the floor under any sort that works that way; and the binning of a sorted full buffer, at
// once and in the binned-packets pipeline's three stages.
#include <algorithm>
#include <cstdint>
#include <list>
#include <numeric>
#include <span>
#include <random>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VEXO_BENCH_HAVE_AVX2 1
#else
#define VEXO_BENCH_HAVE_AVX2 0
#endif

#include <benchmark/benchmark.h>

#include "Tpx3Pipeline/bin/bin_writers.hpp"
#include "Tpx3Pipeline/sort/toa_sorter.hpp"
#include "stream_generator.hpp"

namespace {

using Tpx3Pipeline::RawPacketConverter::DdToaTot::Packet;
using Tpx3Pipeline::RawPacketConverter::DdToaTot::PacketArray;
using Tpx3Pipeline::RawPacketConverter::DdToaTot::PacketView;

constexpr std::size_t kPackets = 645'120;  // one full buffer

// Two hits a tick (the link's limit), each sent up to `lateTicks` after its time.
std::vector<Packet> Block(std::uint64_t lateTicks) {
    std::mt19937_64 rng(3);
    std::vector<Packet> p(kPackets);
    for (std::size_t i = 0; i < kPackets; ++i) {
        const std::uint64_t sent = std::uint64_t{1} << 32 | i * 8;
        p[i] = Packet{std::uint32_t(rng() & 0xFFFF), 10, sent - (lateTicks ? rng() % (lateTicks * 16) : 0)};
    }
    return p;
}

void BM_PreSortBlock(benchmark::State& state) {
    const auto input = Block(std::uint64_t(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        PacketView view;
        view.packets = PacketArray(input.size());
        std::copy(input.begin(), input.end(), view.packets.data());
        view.count = input.size();
        state.ResumeTiming();
        Tpx3Pipeline::SortPacketsByToa(view);
        benchmark::DoNotOptimize(view.data());
    }
    state.SetItemsProcessed(std::int64_t(state.iterations() * kPackets));
}

// One full buffer of a shutter at the link's rate, and the running ToA it decodes from.
struct RawBuffer {
    std::vector<std::byte> bytes;
    std::uint64_t running = 0;
};

const RawBuffer& TheRawBuffer() {
    static const RawBuffer raw = [] {
        vexo_test::StreamOptions o;
        o.seed = 9;
        o.hitsPerTick = 2.0;
        o.maxDisorderTicks = 64;
        o.shutterLengthTicks = 800'000;  // more than one full buffer
        const auto shutter = vexo_test::GenerateShutter(o);
        RawBuffer r;
        r.bytes = shutter.BufferBytes(0);
        Tpx3Pipeline::RawPacketConverter::DdToaTot::Logic<Tpx3Pipeline::RawPacketConverter::DdToaTot::PacketPolicy>
            decoder;
        PacketView view;
        r.running = decoder.PrepareTpx3Packets(r.bytes.data(), r.bytes.data() + r.bytes.size(), view);
        return r;
    }();
    return raw;
}

template <bool kSorted>
void BM_DecodeBlock(benchmark::State& state) {
    const auto& raw = TheRawBuffer();
    PacketArray out(raw.bytes.size() / 6);
    const std::span<Packet> span(out.data(), out.capacity());
    std::size_t n = 0;
    for (auto _ : state) {
        if constexpr (kSorted)
            n = Tpx3Pipeline::DecodeSortedPackets(raw.bytes.data(), raw.bytes.size(), raw.running, span);
        else
            n = Tpx3Pipeline::RawPacketConverter::DdToaTot::DecodePackets(raw.bytes.data(), raw.bytes.size(),
                                                                         raw.running, span, span.size(),
                                                                         [](const Packet*, std::size_t) {});
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(std::int64_t(state.iterations() * n));
}
BENCHMARK(BM_DecodeBlock<false>)->Name("BM_DecodeBlock")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeBlock<true>)->Name("BM_DecodeSortedBlock")->Unit(benchmark::kMillisecond);

// Writes [from, from + n) to `to` around the caches, 32 bytes a store where the processor
// can, as the sorter writes a chunk out.
#if VEXO_BENCH_HAVE_AVX2
__attribute__((target("avx2"))) void StreamOutAvx2(const Packet* from, std::size_t n, Packet* to) {
    std::size_t i = 0;
    if (n > 0 && reinterpret_cast<std::uintptr_t>(to) % 32 != 0) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(to), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
        i = 1;
    }
    for (; i + 2 <= n; i += 2)
        _mm256_stream_si256(reinterpret_cast<__m256i*>(to + i),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i)));
    if (i < n)
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
}
#endif

void StreamOut(const Packet* from, std::size_t n, Packet* to) {
#if VEXO_BENCH_HAVE_AVX2
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return StreamOutAvx2(from, n, to);
    for (std::size_t i = 0; i < n; ++i)
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
#else
    std::copy_n(from, n, to);
#endif
}

// The floor under any sort of the decoded records that works as the sorted pipeline does:
// each chunk decoded into a scratch that stays in cache, its records moved there into time
// order, and the chunk written out with non-temporal stores. Here the order costs nothing:
// every record's place within its chunk was found beforehand, so the timed loop only decodes,
// moves each record once to its place (kPlace) and writes the chunk out. Set beside
// BM_DecodeBlock, it is the least a sorted packet can cost more than a decoded one; without
// kPlace, what the detour through the scratch alone costs.
template <bool kPlace>
void BM_SortFloor(benchmark::State& state) {
    using namespace Tpx3Pipeline::RawPacketConverter::DdToaTot;
    const std::size_t chunkBytes = std::size_t(state.range(0)) * 6;
    const auto& raw = TheRawBuffer();
    std::vector<Packet> scratch(chunkBytes / 6), placed(chunkBytes / 6);

    // Each chunk's records and the place of each within its chunk's time order.
    std::vector<std::uint16_t> places;
    {
        std::uint64_t running = raw.running;
        Metadata ignored;
        std::vector<std::uint16_t> order(scratch.size());
        for (std::size_t at = 0; at < raw.bytes.size(); at += chunkBytes) {
            const std::size_t n =
                Intrinsics::DecodeBuffer(raw.bytes.data() + at, std::min(chunkBytes, raw.bytes.size() - at), running,
                                         ignored, PacketPolicy::Writer{scratch.data()});
            std::iota(order.begin(), order.begin() + std::ptrdiff_t(n), std::uint16_t{0});
            std::stable_sort(order.begin(), order.begin() + std::ptrdiff_t(n),
                             [&](std::uint16_t a, std::uint16_t b) { return scratch[a].toa < scratch[b].toa; });
            const std::size_t first = places.size();
            places.resize(first + n);
            for (std::size_t rank = 0; rank < n; ++rank) places[first + order[rank]] = std::uint16_t(rank);
        }
    }

    PacketArray out(raw.bytes.size() / 6);
    std::size_t written = 0;
    for (auto _ : state) {
        std::uint64_t running = raw.running;
        Metadata ignored;
        written = 0;
        for (std::size_t at = 0; at < raw.bytes.size(); at += chunkBytes) {
            const std::size_t n =
                Intrinsics::DecodeBuffer(raw.bytes.data() + at, std::min(chunkBytes, raw.bytes.size() - at), running,
                                         ignored, PacketPolicy::Writer{scratch.data()});
            const Packet* from = scratch.data();
            if constexpr (kPlace) {
                const std::uint16_t* place = places.data() + written;
                for (std::size_t i = 0; i < n; ++i) placed[place[i]] = scratch[i];
                from = placed.data();
            }
            StreamOut(from, n, out.data() + written);
            written += n;
        }
#if VEXO_BENCH_HAVE_AVX2
        _mm_sfence();
#endif
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    if (written != places.size()) state.SkipWithError("the timed decode wrote another number of records");
    state.SetItemsProcessed(std::int64_t(state.iterations() * written));
}
BENCHMARK(BM_SortFloor<true>)->Name("BM_SortFloor")->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortFloor<false>)->Name("BM_DecodeThroughScratch")->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);

// The binning of one sorted full buffer into about 20 bins (one line of 1000 bins over a
// shutter of 50 buffers), as the serial binning filter does it.
template <typename W, bool kStages = false>
void BM_BinBlock(benchmark::State& state) {
    auto input = Block(64);
    std::sort(input.begin(), input.end(), [](auto& a, auto& b) { return a.toa < b.toa; });
    const std::uint64_t start = input.front().toa;
    const Tpx3Pipeline::Binning::ScanParameters scan{(input.back().toa - start) / 20, 1000, 1};
    std::list<PacketView> blocks(1);
    blocks.front().packets = PacketArray(input.size());
    std::copy(input.begin(), input.end(), blocks.front().packets.data());
    blocks.front().count = input.size();
    blocks.front().shutterStart = start;
    W writer(scan);
    std::uint64_t lineShift = 0;
    for (auto _ : state) {
        // Each round is a new line, so the writer starts from its first bin again.
        blocks.front().shutterStart = start - (++lineShift & 1);
        if constexpr (kStages) {
            const auto plan = writer.PlanBins(blocks, true);
            typename W::Filled filled;
            filled.interior = writer.NewOutput();
            W::FillParts(plan, filled);
            writer.HandOver(plan, filled);
            auto out = writer.Assemble(plan, std::move(filled));
            benchmark::DoNotOptimize(out);
            writer.Recycle(std::move(out));
        } else {
            auto out = writer.ProduceBins(blocks);
            benchmark::DoNotOptimize(out);
            if constexpr (requires { writer.Recycle(std::move(out)); }) writer.Recycle(std::move(out));
        }
    }
    state.SetItemsProcessed(std::int64_t(state.iterations() * kPackets));
}
BENCHMARK(BM_PreSortBlock)->Arg(0)->Arg(64)->Arg(4096)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_BinBlock<Tpx3Pipeline::Binning::BinWriterCountSums>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BinBlock<Tpx3Pipeline::Binning::BinWriterPackets>)->Unit(benchmark::kMillisecond);
// Walk, fill and join on one thread: what the pipeline's stages cost beside the plain writer.
BENCHMARK(BM_BinBlock<Tpx3Pipeline::Binning::BinWriterPackets, true>)
    ->Name("BM_BinBlockInStages<BinWriterPackets>")
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

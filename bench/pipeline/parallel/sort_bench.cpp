// The steps of the sorted and binned pipelines alone, on one core, in packets per second:
// the pre-sort of a decoded full buffer as the detector sends it (hits up to 64 ticks late),
// already sorted and in a harder order; a full buffer decoded into records, and decoded and
// sorted as the sorted pipeline does it (the difference is what sorting costs a packet); and
// the binning of a sorted full buffer, at once and in the binned-packets pipeline's three
// stages.
#include <algorithm>
#include <list>
#include <span>
#include <random>
#include <vector>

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

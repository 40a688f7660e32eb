// Throughput of every decoder on one full first-family buffer (645,120 packets), with a
// memcpy of the same bytes and a plain per-packet loop decoder as the references. Items are
// packets (frames for the frame handler), so items_per_second reads as packets per second.
//
// The data-driven cases also run on a buffer a 160th as long (/24192 bytes), whose
// records stay in the caches: there the decoder's own cost shows, on a full buffer mostly
// the memory's. "Scalar" runs the library's decoder without its vector kernels. Pin to one
// core for figures: taskset -c 3 bench_pipeline_decode --benchmark_filter='Memcpy|DdToaTot|Plain' 
#include <benchmark/benchmark.h>

#include <cstring>
#include <span>
#include <vector>

#include "Tpx3Pipeline/RawPacketConverter/arena.hpp"
#include "Tpx3Pipeline/RawPacketConverter/raw_packet_converter.hpp"
#include "Tpx3Pipeline/RawPacketConverter/simd_decode.hpp"
#include "packet_encoders.hpp"
#include "plain_loop_decoder.hpp"
#include "stream_generator.hpp"
#include "tpx_frame_handler.hpp"
#include "vexo_pipeline/data_factories.hpp"
#include "vexo_sdkcpp/acquisition.hpp"

namespace {

namespace rpc = Tpx3Pipeline::RawPacketConverter;
namespace tpx3 = vexo_test::tpx3;

constexpr std::size_t kFull = vexo_test::kFullTransferBytes;
constexpr std::size_t kPackets = kFull / 6;
constexpr std::size_t kCached = kFull / 160;  // 4,032 packets

// Decoding happens while a device is open, which keeps the pool of decoded arrays warm: without
// it the idle pool keeps two blocks, and the decoders that fill three columns per buffer would
// map and fault one in on every round.
const rpc::Arena::WarmHandle g_warmPool(rpc::ArenaAllocatorSingleton::GetInstance());

// A data-driven buffer as the device sends it at a high hit rate: hits with some disorder,
// a time packet every 0x2000 ticks and a few TDC packets.
const std::vector<std::byte>& DataDrivenBuffer() {
    static const std::vector<std::byte> buffer = [] {
        vexo_test::StreamOptions options;
        options.seed = 2024;
        options.hitsPerTick = 2.0;
        options.maxDisorderTicks = 200;
        options.tdcPerTick = 0.001;
        options.shutterLengthTicks = kPackets;  // more than enough packets for one buffer
        options.fullBufferBytes = kFull;
        const auto shutter = vexo_test::GenerateShutter(options);
        if (shutter.bufferSizes.front() != kFull) std::abort();
        return shutter.BufferBytes(0);
    }();
    return buffer;
}

// Sequential or read-back packets, with a control packet every 64.
template <typename Make>
std::vector<std::byte> SequentialBuffer(Make make) {
    std::vector<std::byte> buffer;
    buffer.reserve(kFull);
    for (std::uint32_t i = 0; buffer.size() < kFull; ++i)
        tpx3::Append(buffer, i % 64 == 63 ? tpx3::TimePacket(i) : make(i));
    return buffer;
}

const std::vector<std::byte>& SeqToaTotBuffer() {
    static const auto buffer =
        SequentialBuffer([](std::uint32_t i) { return tpx3::SeqToaTotPacket(i * 7919, i % 1024, i * 13); });
    return buffer;
}
const std::vector<std::byte>& SeqItotEventBuffer() {
    static const auto buffer =
        SequentialBuffer([](std::uint32_t i) { return tpx3::SeqItotEventPacket(i * 7919, i % 16384, i % 1024); });
    return buffer;
}
const std::vector<std::byte>& ConfigBuffer() {
    static const auto buffer =
        SequentialBuffer([](std::uint32_t i) { return tpx3::PixelConfigPacket(i, i % 64); });
    return buffer;
}

void SetCounters(benchmark::State& state, std::size_t bytes) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (bytes / 6)));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The first state.range(0) bytes of the data-driven buffer.
std::span<const std::byte> DataDrivenPrefix(const benchmark::State& state) {
    return std::span(DataDrivenBuffer()).first(static_cast<std::size_t>(state.range(0)));
}

void BM_MemcpyReference(benchmark::State& state) {
    const auto in = DataDrivenPrefix(state);
    std::vector<std::byte> out(in.size());
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    SetCounters(state, in.size());
}
BENCHMARK(BM_MemcpyReference)->Arg(kFull)->Arg(kCached);

void BM_PlainLoopRecords(benchmark::State& state) {
    const auto in = DataDrivenPrefix(state);
    std::vector<vexo_bench::PlainRecord> out(in.size() / 6);
    vexo_bench::PlainLoopDecoder decoder;
    decoder.running = 0x2345'0000;
    for (auto _ : state) {
        benchmark::DoNotOptimize(decoder.Decode(in.data(), in.size(), out.data()));
        benchmark::ClobberMemory();
    }
    SetCounters(state, in.size());
}
BENCHMARK(BM_PlainLoopRecords)->Arg(kFull)->Arg(kCached);

template <typename Policy, rpc::simd::Choice kChoice>
void BM_DdToaTot(benchmark::State& state) {
    const auto in = DataDrivenPrefix(state);
    rpc::simd::Choose(kChoice);
    rpc::DdToaTot::Logic<Policy> logic;
    for (auto _ : state) {
        auto view = logic.ProcessTpx3Packets(in.data(), in.data() + in.size());
        benchmark::DoNotOptimize(view);
        benchmark::ClobberMemory();
    }
    rpc::simd::Choose(rpc::simd::Choice::Best);
    if (rpc::simd::Active().records == nullptr) state.SetLabel("no vector kernels on this processor");
    SetCounters(state, in.size());
}
constexpr auto kBest = rpc::simd::Choice::Best;
constexpr auto kScalar = rpc::simd::Choice::Scalar;
BENCHMARK(BM_DdToaTot<rpc::DdToaTot::PacketPolicy, kBest>)->Name("BM_DdToaTotRecords")->Arg(kFull)->Arg(kCached);
BENCHMARK(BM_DdToaTot<rpc::DdToaTot::PacketPolicy, kScalar>)
    ->Name("BM_DdToaTotRecordsScalar")
    ->Arg(kFull)
    ->Arg(kCached);
BENCHMARK(BM_DdToaTot<rpc::DdToaTot::VectorPolicy, kBest>)->Name("BM_DdToaTotVectors")->Arg(kFull)->Arg(kCached);
BENCHMARK(BM_DdToaTot<rpc::DdToaTot::VectorPolicy, kScalar>)
    ->Name("BM_DdToaTotVectorsScalar")
    ->Arg(kFull)
    ->Arg(kCached);

template <typename Logic>
void BM_Stateless(benchmark::State& state, const std::vector<std::byte>& (*input)()) {
    const auto& in = input();
    for (auto _ : state) {
        auto view = Logic{}.ProcessTpx3Packets(in.data(), in.data() + in.size());
        benchmark::DoNotOptimize(view);
        benchmark::ClobberMemory();
    }
    SetCounters(state, in.size());
}
void BM_SeqToaTotRecords(benchmark::State& state) {
    BM_Stateless<rpc::SeqToaTot::Logic<rpc::SeqToaTot::PacketPolicy>>(state, &SeqToaTotBuffer);
}
void BM_SeqToaTotVectors(benchmark::State& state) {
    BM_Stateless<rpc::SeqToaTot::Logic<rpc::SeqToaTot::VectorPolicy>>(state, &SeqToaTotBuffer);
}
void BM_SeqItotEventRecords(benchmark::State& state) {
    BM_Stateless<rpc::SeqItotEvent::Logic<rpc::SeqItotEvent::PacketPolicy>>(state, &SeqItotEventBuffer);
}
void BM_SeqItotEventVectors(benchmark::State& state) {
    BM_Stateless<rpc::SeqItotEvent::Logic<rpc::SeqItotEvent::VectorPolicy>>(state, &SeqItotEventBuffer);
}
void BM_PixelConfigVectors(benchmark::State& state) {
    BM_Stateless<rpc::Config::Logic<rpc::Config::VectorPolicy>>(state, &ConfigBuffer);
}
BENCHMARK(BM_SeqToaTotRecords);
BENCHMARK(BM_SeqToaTotVectors);
BENCHMARK(BM_SeqItotEventRecords);
BENCHMARK(BM_SeqItotEventVectors);
BENCHMARK(BM_PixelConfigVectors);

// The decoding alone, into an array that stays allocated: no Arena, no view. "Cached": the
// kernels' output never written around the caches (a full buffer's is by default).
template <rpc::simd::Choice kChoice, bool kCached = false>
void BM_DdToaTotDecodeOnly(benchmark::State& state) {
    const auto in = DataDrivenPrefix(state);
    rpc::simd::Choose(kChoice);
    if (kCached) rpc::simd::SetStreamingBytes(~std::size_t{0});
    std::vector<rpc::DdToaTot::Packet> out(in.size() / 6);
    rpc::DdToaTot::Metadata metadata;
    std::uint64_t running = 0x2345'0000;
    for (auto _ : state) {
        benchmark::DoNotOptimize(rpc::DdToaTot::Intrinsics::DecodeBuffer(in.data(), in.size(), running, metadata,
                                                                         rpc::DdToaTot::PacketPolicy::Writer{out.data()}));
        benchmark::ClobberMemory();
    }
    rpc::simd::Choose(rpc::simd::Choice::Best);
    rpc::simd::SetStreamingBytes(rpc::simd::kDefaultStreamingBytes);
    SetCounters(state, in.size());
}
BENCHMARK(BM_DdToaTotDecodeOnly<kBest>)->Name("BM_DdToaTotDecodeOnly")->Arg(kFull)->Arg(kCached);
BENCHMARK(BM_DdToaTotDecodeOnly<kBest, true>)->Name("BM_DdToaTotDecodeOnlyCached")->Arg(kFull);
BENCHMARK(BM_DdToaTotDecodeOnly<kScalar>)->Name("BM_DdToaTotDecodeOnlyScalar")->Arg(kFull)->Arg(kCached);

// The whole direct handler as the consumer runs it: decode, provider, callback.
void BM_DdToaTotHandler(benchmark::State& state) {
    const auto& in = DataDrivenBuffer();
    std::size_t records = 0;
    auto handler = vexo_pipeline::Tpx3DataFactory::CreateTpx3DdToaTotHandler(
        [&records](vexo_sdkcpp::IAcquisitionData& data) { records += data.GetTpx3AcqPktDataImpl().GetTpx3PacketCount(); });
    for (auto _ : state) {
        // A handler owns its buffer; lend it ours with a deleter that frees nothing.
        handler->OnData(vexo_pipeline::DataBuffer(const_cast<std::byte*>(in.data()), [](std::byte*) {}),
                        static_cast<int>(in.size()));
    }
    benchmark::DoNotOptimize(records);
    SetCounters(state, in.size());
}
BENCHMARK(BM_DdToaTotHandler);

void BM_FrameHandler(benchmark::State& state) {
    std::vector<std::byte> frames(vexo_pipeline::kTpxFrameBytes * 4);
    std::size_t seen = 0;
    auto handler = vexo_pipeline::TpxDataFactory::CreateTpxSeqCountingHandler(
        [&seen](vexo_sdkcpp::IAcquisitionData& data) { seen += data.GetTpx1AcqFrameDataImpl().GetTpxFrameCount(); });
    for (auto _ : state) handler->OnData(frames.data(), static_cast<int>(frames.size()));
    benchmark::DoNotOptimize(seen);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 4));
    state.SetLabel("items are frames");
}
BENCHMARK(BM_FrameHandler);

}  // namespace

BENCHMARK_MAIN();

// The decoders with their vector kernels against the scalar decoders alone, on generated
// buffers of every packet mix, input and output alignment and tail length: records, columns,
// the count of a pass that writes nothing, TDC lists, the running ToA afterwards and any
// failure must be the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Tpx3Pipeline/RawPacketConverter/raw_packet_converter.hpp"
#include "Tpx3Pipeline/RawPacketConverter/simd_decode.hpp"
#include "packet_encoders.hpp"

namespace {

namespace rpc = Tpx3Pipeline::RawPacketConverter;
namespace dd = rpc::DdToaTot;
namespace simd = rpc::simd;
namespace tpx3 = vexo_test::tpx3;

// Every test leaves the process's decoders as it found them.
class VectorDecoder : public ::testing::Test {
protected:
    void TearDown() override {
        simd::Choose(simd::Choice::Best);
        simd::SetStreamingBytes(simd::kDefaultStreamingBytes);
    }

    // Outputs from this size on are written around the caches; small enough here to keep
    // the tests quick under the sanitizers.
    static constexpr std::size_t kStreaming = std::size_t{1} << 20;
};

// Relative weights of the packet kinds in a generated buffer, and how the coarse ToA moves
// from one data packet to the next.
struct Mix {
    const char* name;
    unsigned data, time, tdc, reset, config, unsupported;
    enum class Steps { Small, Extremes, Any } steps;
};

constexpr Mix kMixes[] = {
    {"data only", 1, 0, 0, 0, 0, 0, Mix::Steps::Small},
    {"data at the window's edges", 1, 0, 0, 0, 0, 0, Mix::Steps::Extremes},
    {"data jumping anywhere", 1, 0, 0, 0, 0, 0, Mix::Steps::Any},
    {"data and time packets", 200, 1, 0, 0, 0, 0, Mix::Steps::Small},
    {"data and TDC packets", 100, 0, 1, 0, 0, 0, Mix::Steps::Small},
    {"control packets often", 6, 2, 2, 0, 0, 0, Mix::Steps::Extremes},
    {"resets among data", 300, 1, 1, 1, 0, 0, Mix::Steps::Small},
    {"a pixel-configuration packet", 2000, 0, 0, 0, 1, 0, Mix::Steps::Small},
    {"an unsupported packet", 2000, 0, 0, 0, 0, 1, Mix::Steps::Small},
};

std::vector<std::uint64_t> Generate(const Mix& mix, std::size_t count, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    const unsigned total = mix.data + mix.time + mix.tdc + mix.reset + mix.config + mix.unsupported;
    std::uniform_int_distribution<unsigned> kind(0, total - 1);
    std::uint32_t coarse = static_cast<std::uint32_t>(rng()) & 0xFFFF;
    std::vector<std::uint64_t> packets;
    for (std::size_t i = 0; i < count; ++i) {
        unsigned k = kind(rng);
        const auto r = rng();
        if (k < mix.data) {
            switch (mix.steps) {
            case Mix::Steps::Small: coarse += static_cast<std::uint32_t>(r % 64) - 24; break;
            case Mix::Steps::Extremes: {
                constexpr std::uint32_t kSteps[] = {0x7FFF, 0x8000, 0x8001, 0x7FFE, 0, 1, 0xFFFF};
                coarse += kSteps[r % 7];
                break;
            }
            case Mix::Steps::Any: coarse = static_cast<std::uint32_t>(r); break;
            }
            packets.push_back(tpx3::DdPacket(static_cast<std::uint32_t>(r >> 16) & 0xFFFF,
                                             static_cast<std::uint32_t>(r >> 32) & 0x3FF, coarse & 0xFFFF,
                                             static_cast<std::uint32_t>(r >> 48) & 0xF));
            continue;
        }
        k -= mix.data;
        const auto time = static_cast<std::uint32_t>(r >> 8);
        if (k < mix.time) packets.push_back(tpx3::TimePacket(time));
        else if ((k -= mix.time) < mix.tdc) packets.push_back(tpx3::TdcPacket(1 + r % 7, time));
        else if ((k -= mix.tdc) < mix.reset) packets.push_back(tpx3::ResetPacket());
        else if ((k -= mix.reset) < mix.config) packets.push_back(tpx3::PixelConfigPacket(time & 0xFFFF, r % 64));
        else packets.push_back(tpx3::UnsupportedPacket(time & 0xFFFF));
    }
    return packets;
}

// The bytes of `packets` and `tail` bytes more, placed `offset` bytes into an allocation that
// ends exactly with them, so that a read past the end is an overflow the sanitizers see.
struct Input {
    std::vector<std::byte> storage;
    std::size_t offset;
    const std::byte* data() const { return storage.data() + offset; }
    std::size_t size() const { return storage.size() - offset; }
};

Input Place(const std::vector<std::uint64_t>& packets, std::size_t tail, std::size_t offset) {
    auto bytes = tpx3::Stream(packets);
    for (std::size_t i = 0; i < tail; ++i) bytes.push_back(std::byte{0xC5});
    Input in{std::vector<std::byte>(offset), offset};
    in.storage.insert(in.storage.end(), bytes.begin(), bytes.end());
    return in;
}

struct Outcome {
    std::vector<dd::Packet> records;  // from the record writer
    std::vector<dd::Packet> columns;  // the column writer's three columns, read back as records
    std::array<std::vector<std::uint64_t>, 3> tdc;
    std::uint64_t running = 0;
    std::string failure;
};

std::tuple<std::uint32_t, std::uint32_t, std::uint64_t> Fields(const dd::Packet& p) { return {p.address, p.tot, p.toa}; }

// `count` copies of `fill` from a 64-byte boundary on, so that the alignment the kernels see
// (they stream whole 32-byte pairs of records only to aligned output) is the test's choice.
template <typename T>
class AlignedArray {
public:
    AlignedArray(std::size_t count, const T& fill) : storage_(count + 64 / sizeof(T), fill) {
        const auto misaligned = reinterpret_cast<std::uintptr_t>(storage_.data()) % 64;
        first_ = (misaligned == 0 ? 0 : 64 - misaligned) / sizeof(T);
    }
    T* data() { return storage_.data() + first_; }
    T& operator[](std::size_t i) { return data()[i]; }

private:
    std::vector<T> storage_;
    std::size_t first_;
};

// Decodes `in` from `running` through both writers under `choice`. The outputs start
// `outputShift` elements after a 64-byte boundary (moving the alignment of the kernels'
// stores); what lies before and after must stay untouched.
Outcome Decode(const Input& in, std::uint64_t running, simd::Choice choice, std::size_t outputShift) {
    simd::Choose(choice);
    const std::size_t capacity = in.size() / 6;
    constexpr std::uint64_t kFill = 0x5A5A'5A5A'5A5A'5A5Aull;
    const dd::Packet fill{0x5A5A5A5A, 0x5A5A5A5A, kFill};
    const std::size_t end = outputShift + capacity;  // one element past the capacity
    AlignedArray<dd::Packet> records(end + 1, fill);
    AlignedArray<std::uint32_t> address(end + 1, 0x5A5A5A5A);
    AlignedArray<std::uint16_t> tot(end + 1, 0x5A5A);
    AlignedArray<std::uint64_t> toa(end + 1, kFill);

    // One pass over the input through `writer`: its count, running ToA, metadata and failure.
    struct Pass {
        std::size_t count = 0;
        std::uint64_t running = 0;
        dd::Metadata metadata;
        std::string failure;
    };
    const auto pass = [&](auto writer) {
        Pass p;
        p.running = running;
        try {
            p.count = dd::Intrinsics::DecodeBuffer(in.data(), in.size(), p.running, p.metadata, writer);
        } catch (const std::exception& e) {
            p.failure = e.what();
        }
        return p;
    };
    const Pass recordPass = pass(dd::PacketPolicy::Writer{records.data() + outputShift});
    const Pass columnPass = pass(
        dd::VectorPolicy::Writer{address.data() + outputShift, tot.data() + outputShift, toa.data() + outputShift});
    // The pass that writes nothing (the parallel pipeline's preparation) must count and
    // extend exactly as the writing ones do.
    const Pass countPass = pass(dd::Intrinsics::NoWriter{});

    Outcome out;
    out.failure = recordPass.failure;
    out.running = recordPass.running;
    out.tdc = recordPass.metadata.tdcToas;
    for (const Pass* other : {&columnPass, &countPass}) {
        EXPECT_EQ(other->failure, out.failure);
        EXPECT_EQ(other->running, out.running);
        EXPECT_EQ(other->metadata.tdcToas, out.tdc);
    }
    const std::size_t n = recordPass.count, m = columnPass.count;

    // A failed buffer's records are not looked at by anyone; only complete results count.
    if (out.failure.empty()) {
        EXPECT_EQ(m, n);
        EXPECT_EQ(countPass.count, n);
        out.records.assign(records.data() + outputShift, records.data() + outputShift + n);
        for (std::size_t i = 0; i < m; ++i)
            out.columns.push_back({address[outputShift + i], tot[outputShift + i], toa[outputShift + i]});
    }
    for (std::size_t i = 0; i < outputShift; ++i) {
        EXPECT_EQ(Fields(records[i]), Fields(fill)) << "record before the output, " << i;
        EXPECT_EQ(toa[i], kFill) << "toa before the output, " << i;
    }
    EXPECT_EQ(Fields(records[end]), Fields(fill)) << "record past the capacity";
    EXPECT_EQ(toa[end], kFill) << "toa past the capacity";
    EXPECT_EQ(address[end], 0x5A5A5A5Au) << "address past the capacity";
    EXPECT_EQ(tot[end], 0x5A5A) << "tot past the capacity";
    return out;
}

void ExpectSame(const Outcome& vector, const Outcome& scalar) {
    EXPECT_EQ(vector.failure, scalar.failure);
    EXPECT_EQ(vector.running, scalar.running);
    EXPECT_EQ(vector.tdc, scalar.tdc);
    ASSERT_EQ(vector.records.size(), scalar.records.size());
    for (std::size_t i = 0; i < scalar.records.size(); ++i) {
        ASSERT_EQ(Fields(vector.records[i]), Fields(scalar.records[i]))
            << "record " << i << ": toa 0x" << std::hex << vector.records[i].toa << " instead of 0x"
            << scalar.records[i].toa;
    }
    ASSERT_EQ(vector.columns.size(), scalar.columns.size());
    for (std::size_t i = 0; i < scalar.columns.size(); ++i)
        ASSERT_EQ(Fields(vector.columns[i]), Fields(scalar.columns[i])) << "element " << i;
}

// Without the kernels in use the comparisons below would compare the scalar decoder with
// itself.
bool KernelsInUse() {
    simd::Choose(simd::Choice::Best);
    return simd::Active().records != nullptr;
}

TEST_F(VectorDecoder, ChoosingScalarTurnsTheKernelsOff) {
    simd::Choose(simd::Choice::Scalar);
    EXPECT_EQ(simd::Active().records, nullptr);
    EXPECT_EQ(simd::Active().columns, nullptr);
    if (!KernelsInUse()) GTEST_SKIP() << "no vector kernels on this processor";
    EXPECT_NE(simd::Active().columns, nullptr);
}

// The kernel decodes whole blocks of data packets from the start, stops at the first block
// with another type, and never reads past the input (the allocation ends with it).
TEST_F(VectorDecoder, KernelStopsAtTheFirstBlockItCannotTake) {
    if (!KernelsInUse()) GTEST_SKIP() << "no vector kernels on this processor";
    std::vector<std::uint64_t> packets;
    for (std::uint32_t i = 0; i < 40; ++i) packets.push_back(tpx3::DdPacket(i, i, 0x1000 + i, i & 0xF));
    packets[21] = tpx3::TimePacket(0x1234);  // in the third block of eight
    const Input in = Place(packets, 0, 0);
    std::vector<dd::Packet> out(packets.size());
    std::uint64_t running = 0x10'0000'1000;
    const std::size_t done = simd::Active().records(in.data(), in.size(), running,
                                                    simd::RecordOut{reinterpret_cast<std::byte*>(out.data())}, false);
    EXPECT_EQ(done, 16u);
    EXPECT_EQ(running, 0x10'0000'100Full);
    EXPECT_EQ(out[15].toa, (0x10'0000'100Full << 4) | 15);
    EXPECT_EQ(out[15].address, 15u);

    // Near time zero, where a window could reach below it, the kernel leaves the block to
    // the scalar decoder.
    running = 0x1000;
    EXPECT_EQ(simd::Active().records(in.data(), in.size(), running,
                                     simd::RecordOut{reinterpret_cast<std::byte*>(out.data())}, false),
              0u);
    EXPECT_EQ(running, 0x1000u);
}

struct Shape {
    std::size_t packets;
    std::size_t tail;
};

// Packet counts on both sides of the kernels' block (8) and reach, and long runs.
constexpr Shape kShapes[] = {{0, 0},  {0, 5},  {1, 0},  {7, 3},  {8, 0},   {9, 2},   {10, 0},  {15, 1},
                             {16, 4}, {17, 0}, {23, 5}, {24, 0}, {25, 1},  {31, 0},  {33, 3},  {64, 0},
                             {65, 2}, {97, 0}, {257, 5}, {1000, 1}, {4099, 0}};

TEST_F(VectorDecoder, SameAsScalarForEveryMixShapeAndAlignment) {
    if (!KernelsInUse()) GTEST_SKIP() << "no vector kernels on this processor";
    std::uint64_t seed = 1;
    for (const Mix& mix : kMixes) {
        for (const Shape& shape : kShapes) {
            const auto packets = Generate(mix, shape.packets, seed++);
            for (std::size_t offset : {0, 1, 4, 13}) {
                for (std::size_t outputShift : {0, 1, 3}) {
                    // Written around the caches or not, whatever the size (the kernels stream
                    // only to aligned output).
                    const bool streaming = (offset + outputShift) % 2 == 1;
                    simd::SetStreamingBytes(streaming ? 0 : simd::kDefaultStreamingBytes);
                    // Far from zero; just above where the kernel's guard starts; near zero.
                    for (std::uint64_t running : {0x2345'0000ull, 8 * 0x8000ull + 3, 0x1234ull}) {
                        SCOPED_TRACE(testing::Message() << mix.name << ", " << shape.packets << " packets + "
                                                        << shape.tail << " bytes, input offset " << offset
                                                        << ", output shift " << outputShift
                                                        << (streaming ? ", streaming" : "") << ", running 0x"
                                                        << std::hex << running);
                        const Input in = Place(packets, shape.tail, offset);
                        const Outcome scalar = Decode(in, running, simd::Choice::Scalar, outputShift);
                        const Outcome vector = Decode(in, running, simd::Choice::Best, outputShift);
                        ExpectSame(vector, scalar);
                        if (HasFatalFailure()) return;
                    }
                }
            }
        }
    }
}

// Runs of data packets whose coarse ToAs cross a multiple of 0x4000 (among them the wrap of
// the 16-bit range, where a step carries into the running ToA's upper bits) between any two
// packets relative to the kernels' blocks, or cross and at once come back with a late
// packet: every block that cannot carry and every one that might is decoded as the scalar
// decoder does, the packet before a block included.
TEST_F(VectorDecoder, SameAsScalarWhereCoarseToAsCrossQuartersOfTheirRange) {
    if (!KernelsInUse()) GTEST_SKIP() << "no vector kernels on this processor";
    constexpr std::uint32_t kStep = 5;
    for (std::uint32_t boundary : {0x0000u, 0x4000u, 0x8000u, 0xC000u}) {
        for (std::uint32_t across = 0; across < 27; ++across) {  // the first packet at or past the boundary
            for (bool comesBack : {false, true}) {
                std::vector<std::uint64_t> packets;
                for (std::uint32_t i = 0; i < 56; ++i) {
                    std::uint32_t coarse = boundary + (i - across) * kStep;
                    if (comesBack && i == across + 1) coarse = boundary - 1;
                    packets.push_back(tpx3::DdPacket(i * 977, i % 1024, coarse & 0xFFFF, i & 0xF));
                }
                const std::uint64_t before = (boundary - (across + 1) * kStep) & 0xFFFF;
                for (std::uint64_t epoch : {0x2345ull << 16, 0x7FFF'FFFF'FFFFull << 16}) {
                    for (std::size_t outputShift : {0, 1}) {
                        SCOPED_TRACE(testing::Message() << "boundary 0x" << std::hex << boundary << std::dec
                                                        << ", crossed before packet " << across
                                                        << (comesBack ? " and back" : "") << ", epoch 0x" << std::hex
                                                        << epoch << ", output shift " << outputShift);
                        simd::SetStreamingBytes(outputShift == 0 ? 0 : simd::kDefaultStreamingBytes);
                        const Input in = Place(packets, 0, 0);
                        const Outcome scalar = Decode(in, epoch | before, simd::Choice::Scalar, outputShift);
                        const Outcome vector = Decode(in, epoch | before, simd::Choice::Best, outputShift);
                        ExpectSame(vector, scalar);
                        if (HasFatalFailure()) return;
                    }
                }
            }
        }
    }
}

// A sequential mode's records (or its failure) under `choice`.
template <typename Mode>
std::pair<std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>>, std::string> DecodeSequential(
    const Input& in, simd::Choice choice) {
    simd::Choose(choice);
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>> records;
    try {
        const auto view = typename Mode::template Logic<typename Mode::PacketPolicy>{}.ProcessTpx3Packets(
            in.data(), in.data() + in.size());
        for (std::size_t i = 0; i < view.size(); ++i) {
            const auto& [address, first, second] = view.data()[i];
            records.emplace_back(address, first, second);
        }
    } catch (const std::exception& e) {
        return {records, e.what()};
    }
    return {records, ""};
}

// The sequential record modes read the same packets with other layouts: their kernels keep
// data packets, skip control packets as the scalar decoder does and leave any other type to
// it (it fails the buffer).
TEST_F(VectorDecoder, SequentialRecordsSameAsScalarForEveryMixAndShape) {
    if (!KernelsInUse()) GTEST_SKIP() << "no vector kernels on this processor";
    std::uint64_t seed = 500;
    for (const Mix& mix : kMixes) {
        for (const Shape& shape : kShapes) {
            const auto packets = Generate(mix, shape.packets, seed++);
            for (std::size_t offset : {0, 3}) {
                // Written around the caches or not, whatever the size.
                const bool streaming = offset == 3;
                simd::SetStreamingBytes(streaming ? 0 : simd::kDefaultStreamingBytes);
                SCOPED_TRACE(testing::Message() << mix.name << ", " << shape.packets << " packets + " << shape.tail
                                                << " bytes, input offset " << offset << (streaming ? ", streaming" : ""));
                const Input in = Place(packets, shape.tail, offset);
                EXPECT_EQ(DecodeSequential<rpc::SeqToaTot>(in, simd::Choice::Best),
                          DecodeSequential<rpc::SeqToaTot>(in, simd::Choice::Scalar));
                EXPECT_EQ(DecodeSequential<rpc::SeqItotEvent>(in, simd::Choice::Best),
                          DecodeSequential<rpc::SeqItotEvent>(in, simd::Choice::Scalar));
            }
        }
    }
    // A long buffer of data packets, and one with control packets among them, both large
    // enough to be written around the caches.
    simd::SetStreamingBytes(simd::kDefaultStreamingBytes);
    const Input full = Place(Generate(kMixes[0], 300'000, 3), 0, 0);
    EXPECT_EQ(DecodeSequential<rpc::SeqToaTot>(full, simd::Choice::Best),
              DecodeSequential<rpc::SeqToaTot>(full, simd::Choice::Scalar));
    EXPECT_EQ(DecodeSequential<rpc::SeqItotEvent>(full, simd::Choice::Best),
              DecodeSequential<rpc::SeqItotEvent>(full, simd::Choice::Scalar));
    const Input mixed = Place(Generate(kMixes[3], 300'000, 4), 0, 0);
    EXPECT_EQ(DecodeSequential<rpc::SeqToaTot>(mixed, simd::Choice::Best),
              DecodeSequential<rpc::SeqToaTot>(mixed, simd::Choice::Scalar));
    EXPECT_EQ(DecodeSequential<rpc::SeqItotEvent>(mixed, simd::Choice::Best),
              DecodeSequential<rpc::SeqItotEvent>(mixed, simd::Choice::Scalar));
}

// One packet at a time through the extension of a single lane: the meaning of every decoder.
Outcome DecodeOneByOne(const std::vector<std::uint64_t>& packets, std::uint64_t running) {
    namespace dp = peripherals::timepix3::data_packet;
    Outcome out;
    dd::Metadata metadata;
    for (std::uint64_t p : packets) {
        running = dd::Intrinsics::Extend(rpc::HeaderMaskOf(p), dp::detail::i64_wrapper{p}, dd::Intrinsics::LastToa{running},
                                         metadata)
                      .value;
        if (dp::TypeOf(p) == dp::PacketType::Data)
            out.records.push_back({dp::Address(p), dp::Tot(p), (running << 4) | dp::FineToa(p)});
    }
    out.columns = out.records;
    out.running = running;
    out.tdc = metadata.tdcToas;
    return out;
}

// Running ToAs where shifting by 4 or adding a window would leave 64 bits: the grouped
// scalar decoder, the kernels and one-at-a-time extension agree there too.
TEST_F(VectorDecoder, SameAsOneAtATimeAtTheTopOfTheTimeRange) {
    for (std::uint64_t running : {(std::uint64_t{1} << 59) - 0x10000, (std::uint64_t{1} << 59) + 5,
                                  (std::uint64_t{1} << 60) + 0x1234, (std::uint64_t{1} << 63) - 0x4000,
                                  ~std::uint64_t{0} - 0x1'0000, ~std::uint64_t{0} - 0x7000, ~std::uint64_t{0} - 0x20}) {
        for (std::uint64_t seed : {99, 100, 101}) {
            SCOPED_TRACE(testing::Message() << "running 0x" << std::hex << running << ", seed " << seed);
            const auto packets = Generate(kMixes[1], 200, seed);
            const Input in = Place(packets, 0, 0);
            const Outcome reference = DecodeOneByOne(packets, running);
            ExpectSame(Decode(in, running, simd::Choice::Scalar, 0), reference);
            ExpectSame(Decode(in, running, simd::Choice::Best, 0), reference);
        }
    }
}

// Outputs large enough to be written around the caches, and through the handlers' decoder
// with its state carried from buffer to buffer.
TEST_F(VectorDecoder, SameAsScalarForFullBuffersAcrossAShutter) {
    if (!KernelsInUse()) GTEST_SKIP() << "no vector kernels on this processor";
    // Large enough that the columns (14 bytes a packet) are streamed too.
    simd::SetStreamingBytes(kStreaming);
    constexpr std::size_t kPackets = kStreaming / 14 + 1000;
    auto packets = Generate(kMixes[6], 3 * kPackets, 7);
    packets.insert(packets.begin(), tpx3::TimePacket(0x2345'0000));  // the shutter's start
    const auto bytes = tpx3::Stream(packets);

    auto run = [&](simd::Choice choice) {
        simd::Choose(choice);
        dd::Logic<dd::PacketPolicy> records;
        dd::Logic<dd::VectorPolicy> columns;
        std::vector<dd::Packet> all;
        std::vector<std::uint64_t> toas;
        std::array<std::vector<std::uint64_t>, 3> tdc;
        // Each buffer ends with two bytes of the next packet, which it ignores.
        for (std::size_t at = 0; at < bytes.size(); at += kPackets * 6) {
            const std::byte* first = bytes.data() + at;
            const std::byte* last = bytes.data() + std::min(bytes.size(), at + kPackets * 6 + 2);
            const auto view = records.ProcessTpx3Packets(first, last);
            all.insert(all.end(), view.begin(), view.end());
            for (std::size_t k = 0; k < 3; ++k) tdc[k].insert(tdc[k].end(), view.tdcToas[k].begin(), view.tdcToas[k].end());
            const auto vectors = columns.ProcessTpx3Packets(first, last);
            toas.insert(toas.end(), vectors.vectors.toa.begin(), vectors.vectors.toa.begin() + vectors.size());
        }
        EXPECT_EQ(records.GetLastToa().Get(), columns.GetLastToa().Get());
        return std::tuple{all, toas, tdc, records.GetLastToa().Get()};
    };
    const auto [vectorRecords, vectorToas, vectorTdc, vectorLast] = run(simd::Choice::Best);
    const auto [scalarRecords, scalarToas, scalarTdc, scalarLast] = run(simd::Choice::Scalar);
    ASSERT_EQ(vectorRecords.size(), scalarRecords.size());
    for (std::size_t i = 0; i < scalarRecords.size(); ++i)
        ASSERT_EQ(Fields(vectorRecords[i]), Fields(scalarRecords[i])) << "record " << i;
    EXPECT_EQ(vectorToas, scalarToas);
    EXPECT_EQ(vectorTdc, scalarTdc);
    EXPECT_EQ(vectorLast, scalarLast);
    EXPECT_FALSE(scalarTdc[0].empty() && scalarTdc[1].empty() && scalarTdc[2].empty());
}

}  // namespace

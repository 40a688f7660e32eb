// The AVX2 kernels. The file is compiled for plain x86-64: only the functions marked
// VEXO_AVX2 use the wider instruction set, and they run only after the processor said it has
// it. (A per-file -mavx2 would be unsafe: inline functions of shared headers compiled here
// could be the copy the linker keeps for the whole program.)
#include "Tpx3Pipeline/RawPacketConverter/simd_decode.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VEXO_HAVE_AVX2_KERNELS 1
#else
#define VEXO_HAVE_AVX2_KERNELS 0
#endif

namespace Tpx3Pipeline::RawPacketConverter::simd {

namespace {

#if VEXO_HAVE_AVX2_KERNELS

#define VEXO_AVX2 __attribute__((target("avx2")))
#define VEXO_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

constexpr std::size_t kPacketBytes = 6;
constexpr std::size_t kBlockBytes = kBlockPackets * kPacketBytes;
// The last load of a block reads 16 bytes from its seventh packet on: 4 bytes past the block.
constexpr std::size_t kBlockReach = 6 * kPacketBytes + 16;

// Each data packet moves the running ToA down by at most 0x8000 ticks, so from this value on
// no packet of a block is placed by the window's guard at time zero.
constexpr long long kBlockFloor = static_cast<long long>(kBlockPackets) * 0x8000;

// Four packets from p (reads p to p + 27): bytes 0-15 in the low half, 12-27 in the high
// half, so that each half holds two whole packets at bytes 0-5 and 6-11.
VEXO_AVX2_INLINE __m256i LoadFour(const std::byte* p) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * kPacketBytes));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

// LoadFour's halves as one packet per 64-bit lane, in stream order.
VEXO_AVX2_INLINE __m256i Packets(__m256i raw) {
    return _mm256_shuffle_epi8(raw, _mm256_setr_epi8(0, 1, 2, 3, 4, 5, -1, -1, 6, 7, 8, 9, 10, 11, -1, -1,  //
                                                     0, 1, 2, 3, 4, 5, -1, -1, 6, 7, 8, 9, 10, 11, -1, -1));
}

// The first half of each packet's record: address (bits 30-45) in the low and tot (bits
// 20-29) in the high 32 bits of its lane, from the bytes that hold them.
VEXO_AVX2_INLINE __m256i AddressAndTot(__m256i raw) {
    const __m256i bytes = _mm256_shuffle_epi8(raw, _mm256_setr_epi8(3, 4, 5, -1, 2, 3, -1, -1, 9, 10, 11, -1, 8, 9, -1, -1,  //
                                                                    3, 4, 5, -1, 2, 3, -1, -1, 9, 10, 11, -1, 8, 9, -1, -1));
    return _mm256_and_si256(_mm256_srlv_epi32(bytes, _mm256_setr_epi32(6, 4, 6, 4, 6, 4, 6, 4)),
                            _mm256_setr_epi32(0xFFFF, 0x3FF, 0xFFFF, 0x3FF, 0xFFFF, 0x3FF, 0xFFFF, 0x3FF));
}

// The step of each packet from its predecessor (the signed 16-bit difference of coarse ToAs,
// the extension's window), summed in stream order: lane k holds the running ToA after packet
// k minus the running ToA before the group. Lane 0 of `prev` holds the coarse ToA (the low 16
// bits of the running ToA) before the group.
VEXO_AVX2_INLINE __m256i StepsFromStart(__m256i c, __m256i prev) {
    const __m256i bias = _mm256_set1_epi64x(0x8000);
    const __m256i low16 = _mm256_set1_epi64x(0xFFFF);
    const __m256i before = _mm256_blend_epi32(_mm256_permute4x64_epi64(c, _MM_SHUFFLE(2, 1, 0, 0)), prev, 0x03);
    const __m256i step =
        _mm256_sub_epi64(_mm256_and_si256(_mm256_add_epi64(_mm256_sub_epi64(c, before), bias), low16), bias);
    // d0, d0+d1 | d2, d2+d3; then d0+d1 into the high half.
    const __m256i pairs = _mm256_add_epi64(step, _mm256_slli_si256(step, 8));
    const __m256i carry =
        _mm256_blend_epi32(_mm256_permute4x64_epi64(pairs, _MM_SHUFFLE(1, 1, 1, 1)), _mm256_setzero_si256(), 0x0F);
    return _mm256_add_epi64(pairs, carry);
}

struct Block {
    __m256i rawLo, rawHi;  // LoadFour of packets 0-3 and 4-7
    __m256i toaLo, toaHi;  // their record toa, (extended coarse << 4) | fine, in stream order
};

// Decodes the eight packets at p when they are all data packets and the running ToA is far
// enough from zero (and below 2^63, whose signed compare also refuses); otherwise false and
// nothing changes. `running` is the running ToA in every lane; `prev` the coarse ToA before
// the block in lane 0.
VEXO_AVX2_INLINE bool DecodeBlock(const std::byte* p, __m256i& running, __m256i& prev, Block& b) {
    b.rawLo = LoadFour(p);
    b.rawHi = LoadFour(p + 4 * kPacketBytes);
    const __m256i lo = Packets(b.rawLo);
    const __m256i hi = Packets(b.rawHi);
    const __m256i typeBits = _mm256_set1_epi64x(static_cast<long long>(0xC000'0000'0000ull));
    const __m256i refuse = _mm256_or_si256(_mm256_and_si256(_mm256_or_si256(lo, hi), typeBits),
                                           _mm256_cmpgt_epi64(_mm256_set1_epi64x(kBlockFloor), running));
    if (!_mm256_testz_si256(refuse, refuse)) return false;

    const __m256i low16 = _mm256_set1_epi64x(0xFFFF);
    const __m256i coarseLo = _mm256_and_si256(_mm256_srli_epi64(lo, 4), low16);
    const __m256i coarseHi = _mm256_and_si256(_mm256_srli_epi64(hi, 4), low16);
    const __m256i stepsLo = StepsFromStart(coarseLo, prev);
    const __m256i stepsHi = _mm256_add_epi64(StepsFromStart(coarseHi, _mm256_permute4x64_epi64(coarseLo, 0xFF)),
                                             _mm256_permute4x64_epi64(stepsLo, 0xFF));
    const __m256i extendedLo = _mm256_add_epi64(running, stepsLo);
    const __m256i extendedHi = _mm256_add_epi64(running, stepsHi);
    running = _mm256_add_epi64(running, _mm256_permute4x64_epi64(stepsHi, 0xFF));
    prev = _mm256_permute4x64_epi64(coarseHi, 0xFF);

    const __m256i fine = _mm256_set1_epi64x(0xF);
    b.toaLo = _mm256_or_si256(_mm256_slli_epi64(extendedLo, 4), _mm256_and_si256(lo, fine));
    b.toaHi = _mm256_or_si256(_mm256_slli_epi64(extendedHi, 4), _mm256_and_si256(hi, fine));
    return true;
}

template <bool kStream>
VEXO_AVX2_INLINE void Store128(void* at, __m128i v) {
    if constexpr (kStream)
        _mm_stream_si128(reinterpret_cast<__m128i*>(at), v);
    else
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at), v);
}

template <bool kStream>
VEXO_AVX2_INLINE void Store256(void* at, __m256i v) {
    Store128<kStream>(at, _mm256_castsi256_si128(v));
    Store128<kStream>(static_cast<std::byte*>(at) + 16, _mm256_extracti128_si256(v, 1));
}

template <bool kStream>
VEXO_AVX2_INLINE void StoreRecords(std::byte* out, __m256i raw, __m256i toa) {
    const __m256i first = AddressAndTot(raw);
    // Records 0 | 2 and 1 | 3: each half is stored where it belongs.
    const __m256i even = _mm256_unpacklo_epi64(first, toa);
    const __m256i odd = _mm256_unpackhi_epi64(first, toa);
    Store128<kStream>(out, _mm256_castsi256_si128(even));
    Store128<kStream>(out + 16, _mm256_castsi256_si128(odd));
    Store128<kStream>(out + 32, _mm256_extracti128_si256(even, 1));
    Store128<kStream>(out + 48, _mm256_extracti128_si256(odd, 1));
}

template <bool kStream>
VEXO_AVX2 std::size_t RecordsLoop(const std::byte* p, std::size_t blocks, std::uint64_t& runningToa,
                                  std::byte* out) {
    __m256i running = _mm256_set1_epi64x(static_cast<long long>(runningToa));
    __m256i prev = _mm256_set1_epi64x(static_cast<long long>(runningToa & 0xFFFF));
    std::size_t done = 0;
    for (; done < blocks; ++done, p += kBlockBytes, out += kBlockPackets * 16) {
        Block b;
        if (!DecodeBlock(p, running, prev, b)) break;
        StoreRecords<kStream>(out, b.rawLo, b.toaLo);
        StoreRecords<kStream>(out + 64, b.rawHi, b.toaHi);
    }
    if constexpr (kStream) _mm_sfence();
    runningToa = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm256_castsi256_si128(running)));
    return done * kBlockPackets;
}

bool Aligned16(const void* p) noexcept { return reinterpret_cast<std::uintptr_t>(p) % 16 == 0; }

VEXO_AVX2 std::size_t RecordsAvx2(const std::byte* first, std::size_t length, std::uint64_t& running, RecordOut out,
                                  bool stream) {
    if (length < kBlockReach) return 0;
    const std::size_t blocks = (length - kBlockReach) / kBlockBytes + 1;
    // Streaming stores need aligned 16-byte pieces of output.
    if (stream && Aligned16(out.records)) return RecordsLoop<true>(first, blocks, running, out.records);
    return RecordsLoop<false>(first, blocks, running, out.records);
}

// Four address | tot lanes of two AddressAndTot results as eight 32-bit elements each, in
// stream order: the addresses in `address`, the tots in `tot`.
VEXO_AVX2_INLINE void SplitColumns(__m256i lo, __m256i hi, __m256i& address, __m256i& tot) {
    const __m256 l = _mm256_castsi256_ps(lo);
    const __m256 h = _mm256_castsi256_ps(hi);
    // Per half: two of `lo`, two of `hi` (a0 a1 a4 a5 | a2 a3 a6 a7), then the pairs in order.
    address = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(l, h, _MM_SHUFFLE(2, 0, 2, 0))),
                                       _MM_SHUFFLE(3, 1, 2, 0));
    tot = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(l, h, _MM_SHUFFLE(3, 1, 3, 1))),
                                   _MM_SHUFFLE(3, 1, 2, 0));
}

template <bool kStream>
VEXO_AVX2 std::size_t ColumnsLoop(const std::byte* p, std::size_t blocks, std::uint64_t& runningToa,
                                  ColumnOut out) {
    __m256i running = _mm256_set1_epi64x(static_cast<long long>(runningToa));
    __m256i prev = _mm256_set1_epi64x(static_cast<long long>(runningToa & 0xFFFF));
    std::size_t done = 0;
    for (; done < blocks; ++done, p += kBlockBytes) {
        Block b;
        if (!DecodeBlock(p, running, prev, b)) break;
        const std::size_t at = done * kBlockPackets;
        Store256<kStream>(out.toa + at, b.toaLo);
        Store256<kStream>(out.toa + at + 4, b.toaHi);
        __m256i address, tot;
        SplitColumns(AddressAndTot(b.rawLo), AddressAndTot(b.rawHi), address, tot);
        Store256<kStream>(out.address + at, address);
        Store128<kStream>(out.tot + at, _mm_packus_epi32(_mm256_castsi256_si128(tot), _mm256_extracti128_si256(tot, 1)));
    }
    if constexpr (kStream) _mm_sfence();
    runningToa = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm256_castsi256_si128(running)));
    return done * kBlockPackets;
}

VEXO_AVX2 std::size_t ColumnsAvx2(const std::byte* first, std::size_t length, std::uint64_t& running, ColumnOut out,
                                  bool stream) {
    if (length < kBlockReach) return 0;
    const std::size_t blocks = (length - kBlockReach) / kBlockBytes + 1;
    if (stream && Aligned16(out.address) && Aligned16(out.tot) && Aligned16(out.toa))
        return ColumnsLoop<true>(first, blocks, running, out);
    return ColumnsLoop<false>(first, blocks, running, out);
}

// The sequential modes' records, one per 128-bit half: the address in bits 0-31, then the
// first field, then the second (bits 64-95, the rest zero). `kItot`: the iToT/event layout
// (iToT bits 4-17, event bits 20-29), else ToA/ToT (ToT bits 20-29, ToA bits 0-19). `o`: where
// the packet starts in its half (0 or 6).
template <bool kItot>
VEXO_AVX2_INLINE __m256i SequentialRecords(__m256i raw, char o) {
    const __m256i bytes =
        kItot ? _mm256_setr_epi8(o + 3, o + 4, o + 5, -1, o, o + 1, o + 2, -1, o + 2, o + 3, -1, -1, -1, -1, -1, -1,  //
                                 o + 3, o + 4, o + 5, -1, o, o + 1, o + 2, -1, o + 2, o + 3, -1, -1, -1, -1, -1, -1)
              : _mm256_setr_epi8(o + 3, o + 4, o + 5, -1, o + 2, o + 3, -1, -1, o, o + 1, o + 2, -1, -1, -1, -1, -1,  //
                                 o + 3, o + 4, o + 5, -1, o + 2, o + 3, -1, -1, o, o + 1, o + 2, -1, -1, -1, -1, -1);
    const __m256i shifts = kItot ? _mm256_setr_epi32(6, 4, 4, 0, 6, 4, 4, 0) : _mm256_setr_epi32(6, 4, 0, 0, 6, 4, 0, 0);
    const __m256i masks = kItot ? _mm256_setr_epi32(0xFFFF, 0x3FFF, 0x3FF, 0, 0xFFFF, 0x3FFF, 0x3FF, 0)
                                : _mm256_setr_epi32(0xFFFF, 0x3FF, 0xFFFFF, 0, 0xFFFF, 0x3FF, 0xFFFFF, 0);
    return _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(raw, bytes), shifts), masks);
}

template <bool kItot>
VEXO_AVX2_INLINE void StoreSequentialRecords(std::byte* out, __m256i raw) {
    const __m256i even = SequentialRecords<kItot>(raw, 0);  // records 0 | 2
    const __m256i odd = SequentialRecords<kItot>(raw, 6);   // records 1 | 3
    Store128<false>(out, _mm256_castsi256_si128(even));
    Store128<false>(out + 16, _mm256_castsi256_si128(odd));
    Store128<false>(out + 32, _mm256_extracti128_si256(even, 1));
    Store128<false>(out + 48, _mm256_extracti128_si256(odd, 1));
}

template <bool kItot>
VEXO_AVX2 std::size_t SequentialAvx2(const std::byte* p, std::size_t length, std::byte* out) {
    if (length < kBlockReach) return 0;
    const std::size_t blocks = (length - kBlockReach) / kBlockBytes + 1;
    const __m256i typeBits = _mm256_setr_epi8(0, 0, 0, 0, 0, -64, 0, 0, 0, 0, 0, -64, 0, 0, 0, 0,  //
                                              0, 0, 0, 0, 0, -64, 0, 0, 0, 0, 0, -64, 0, 0, 0, 0);
    std::size_t done = 0;
    for (; done < blocks; ++done, p += kBlockBytes, out += kBlockPackets * 16) {
        const __m256i lo = LoadFour(p);
        const __m256i hi = LoadFour(p + 4 * kPacketBytes);
        if (!_mm256_testz_si256(_mm256_or_si256(lo, hi), typeBits)) break;
        StoreSequentialRecords<kItot>(out, lo);
        StoreSequentialRecords<kItot>(out + 64, hi);
    }
    return done * kBlockPackets;
}

constexpr Kernels kAvx2{&RecordsAvx2, &ColumnsAvx2, &SequentialAvx2<false>, &SequentialAvx2<true>};

#endif  // VEXO_HAVE_AVX2_KERNELS

constexpr Kernels kNone{};

std::atomic<int> g_choice{static_cast<int>(Choice::Best)};
std::atomic<std::size_t> g_streamingBytes{kDefaultStreamingBytes};

bool EnvironmentForcesScalar() noexcept {
    const char* value = std::getenv("VEXO_SCALAR_DECODE");
    return value != nullptr && std::strcmp(value, "0") != 0;
}

}  // namespace

bool Available() noexcept {
#if VEXO_HAVE_AVX2_KERNELS
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
#else
    return false;
#endif
}

const Kernels& Active() noexcept {
    static const bool forcedScalar = EnvironmentForcesScalar();
    if (forcedScalar || g_choice.load(std::memory_order_relaxed) == static_cast<int>(Choice::Scalar) ||
        !Available())
        return kNone;
#if VEXO_HAVE_AVX2_KERNELS
    return kAvx2;
#else
    return kNone;
#endif
}

void Choose(Choice choice) noexcept { g_choice.store(static_cast<int>(choice), std::memory_order_relaxed); }

std::size_t StreamingBytes() noexcept { return g_streamingBytes.load(std::memory_order_relaxed); }

void SetStreamingBytes(std::size_t bytes) noexcept { g_streamingBytes.store(bytes, std::memory_order_relaxed); }

}  // namespace Tpx3Pipeline::RawPacketConverter::simd

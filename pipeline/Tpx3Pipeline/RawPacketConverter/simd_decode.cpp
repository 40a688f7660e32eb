// The AVX2 kernels. The file is compiled for plain x86-64: only the functions marked
// VEXO_AVX2 use the wider instruction set, and they run only after the processor said it has
// it. (A per-file -mavx2 would be unsafe: inline functions of shared headers compiled here
// could be the copy the linker keeps for the whole program.)
#include "Tpx3Pipeline/RawPacketConverter/simd_decode.hpp"

#include <atomic>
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
// The general path's last load reads 16 bytes from its seventh packet on: 4 bytes past the
// block. So does the sequential kernels' (from the block's seventh packet).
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

// The 16 bytes from p in both halves: a record is built in each half from the packet there,
// with in-lane shuffles only (cross-lane moves are slow on some cores).
VEXO_AVX2_INLINE __m256i LoadPair(const std::byte* p) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Asks for the input a few blocks ahead: on the development host the hardware prefetcher
// alone left part of a full buffer's reads exposed in the data-driven records (about a tenth
// of their decode time; no clear gain for the columns or the sequential records). A prefetch
// past the input's end is harmless.
VEXO_AVX2_INLINE void PrefetchAhead(const std::byte* p) {
    _mm_prefetch(reinterpret_cast<const char*>(p) + 1024, _MM_HINT_T0);
}

// LoadFour's halves as one packet per 64-bit lane, in stream order.
VEXO_AVX2_INLINE __m256i Packets(__m256i raw) {
    return _mm256_shuffle_epi8(raw, _mm256_setr_epi8(0, 1, 2, 3, 4, 5, -1, -1, 6, 7, 8, 9, 10, 11, -1, -1,  //
                                                     0, 1, 2, 3, 4, 5, -1, -1, 6, 7, 8, 9, 10, 11, -1, -1));
}

// Fields of packets, each one or more bytes of a 16-bit window of packet bytes shifted right:
// `pick` gathers the windows into 16-bit lanes, `scale` holds 2^(16 - shift) for each (the
// high half of the product is the window shifted right), `place` moves the low bytes of the
// results to where the output wants them and `mask` clears the bits above each field.
// Shifting by multiplication rather than by vector shifts: the variable ones are slow on some
// cores (a quarter of the multiply's throughput on the development host), and there the
// fixed ones share a pipe with the stores.
VEXO_AVX2_INLINE __m256i Fields(__m256i raw, __m256i pick, __m256i scale, __m256i place, __m256i mask) {
    return _mm256_and_si256(_mm256_shuffle_epi8(_mm256_mulhi_epu16(_mm256_shuffle_epi8(raw, pick), scale), place), mask);
}

// 2^(16 - shift) for a 16-bit window shifted right by `shift`.
constexpr short kShift4 = 1 << 12, kShift6 = 1 << 10, kShift8 = 1 << 8;

// The first half of two records per 128-bit half, address (bits 30-45) in the low and tot
// (bits 20-29) in the high 32 bits of each 64-bit lane, from the packets at byte o and o + 6
// of the half.
VEXO_AVX2_INLINE __m256i AddressAndTot(__m256i raw, char o = 0) {
    const char a = o, b = static_cast<char>(o + 6);
    // Address bits 0-7 from bytes 3-4 and 8-15 from bytes 4-5, tot from bytes 2-3, each
    // packet in turn.
    const __m256i pick = _mm256_setr_epi8(a + 3, a + 4, a + 4, a + 5, a + 2, a + 3, b + 3, b + 4, b + 4, b + 5, b + 2,
                                          b + 3, -1, -1, -1, -1,  //
                                          a + 3, a + 4, a + 4, a + 5, a + 2, a + 3, b + 3, b + 4, b + 4, b + 5, b + 2,
                                          b + 3, -1, -1, -1, -1);
    const __m256i scale = _mm256_setr_epi16(kShift6, kShift6, kShift4, kShift6, kShift6, kShift4, 0, 0,  //
                                            kShift6, kShift6, kShift4, kShift6, kShift6, kShift4, 0, 0);
    const __m256i place = _mm256_setr_epi8(0, 2, -1, -1, 4, 5, -1, -1, 6, 8, -1, -1, 10, 11, -1, -1,  //
                                           0, 2, -1, -1, 4, 5, -1, -1, 6, 8, -1, -1, 10, 11, -1, -1);
    return Fields(raw, pick, scale, place, _mm256_setr_epi32(0xFFFF, 0x3FF, 0xFFFF, 0x3FF, 0xFFFF, 0x3FF, 0xFFFF, 0x3FF));
}

// The layouts of a 16-byte record: the address in bits 0-31, then two fields.
enum class Layout {
    ToaTot,    // tot (bits 20-29), then the low 20 bits (a sequential ToA, or fine and coarse ToA)
    ItotEvent  // iToT (bits 4-17), then the event count (bits 20-29)
};

// One record per half of a LoadPair: the low half's from the packet at byte o, the high
// half's from the one at byte o + 6. The second field's upper 32 bits are zero.
template <Layout kLayout>
VEXO_AVX2_INLINE __m256i PairRecords(__m256i pair, char o) {
    const char l = o, h = static_cast<char>(o + 6);
    if constexpr (kLayout == Layout::ItotEvent) {
        // Address bits 0-7 and 8-15; iToT bits 0-7 (bytes 0-1) and 8-13 (bytes 1-2); the
        // event count (bytes 2-3).
        const __m256i pick = _mm256_setr_epi8(l + 3, l + 4, l + 4, l + 5, l, l + 1, l + 1, l + 2, l + 2, l + 3, -1, -1,
                                              -1, -1, -1, -1,  //
                                              h + 3, h + 4, h + 4, h + 5, h, h + 1, h + 1, h + 2, h + 2, h + 3, -1, -1,
                                              -1, -1, -1, -1);
        const __m256i scale = _mm256_setr_epi16(kShift6, kShift6, kShift4, kShift4, kShift4, 0, 0, 0,  //
                                                kShift6, kShift6, kShift4, kShift4, kShift4, 0, 0, 0);
        const __m256i place = _mm256_setr_epi8(0, 2, -1, -1, 4, 6, -1, -1, 8, 9, -1, -1, -1, -1, -1, -1,  //
                                               0, 2, -1, -1, 4, 6, -1, -1, 8, 9, -1, -1, -1, -1, -1, -1);
        return Fields(pair, pick, scale, place, _mm256_setr_epi32(0xFFFF, 0x3FFF, 0x3FF, 0, 0xFFFF, 0x3FFF, 0x3FF, 0));
    } else {
        // Address bits 0-7 and 8-15; tot (bytes 2-3); bytes 0, 1 and 2 unshifted.
        const __m256i pick = _mm256_setr_epi8(l + 3, l + 4, l + 4, l + 5, l + 2, l + 3, -1, l, -1, l + 1, -1, l + 2, -1,
                                              -1, -1, -1,  //
                                              h + 3, h + 4, h + 4, h + 5, h + 2, h + 3, -1, h, -1, h + 1, -1, h + 2, -1,
                                              -1, -1, -1);
        const __m256i scale = _mm256_setr_epi16(kShift6, kShift6, kShift4, kShift8, kShift8, kShift8, 0, 0,  //
                                                kShift6, kShift6, kShift4, kShift8, kShift8, kShift8, 0, 0);
        const __m256i place = _mm256_setr_epi8(0, 2, -1, -1, 4, 5, -1, -1, 6, 8, 10, -1, -1, -1, -1, -1,  //
                                               0, 2, -1, -1, 4, 5, -1, -1, 6, 8, 10, -1, -1, -1, -1, -1);
        return Fields(pair, pick, scale, place, _mm256_setr_epi32(0xFFFF, 0x3FF, 0xFFFFF, 0, 0xFFFF, 0x3FF, 0xFFFFF, 0));
    }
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

// The general path: decodes the eight packets at p when they are all data packets and the
// running ToA is far enough from zero (and below 2^63, whose signed compare also refuses);
// otherwise false and nothing changes. Any steps between them.
VEXO_AVX2_INLINE bool DecodeBlock(const std::byte* p, std::uint64_t& runningToa, Block& b) {
    __m256i running = _mm256_set1_epi64x(static_cast<long long>(runningToa));
    const __m256i prev = _mm256_set1_epi64x(static_cast<long long>(runningToa & 0xFFFF));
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

    const __m256i fine = _mm256_set1_epi64x(0xF);
    b.toaLo = _mm256_or_si256(_mm256_slli_epi64(extendedLo, 4), _mm256_and_si256(lo, fine));
    b.toaHi = _mm256_or_si256(_mm256_slli_epi64(extendedHi, 4), _mm256_and_si256(hi, fine));
    runningToa = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm256_castsi256_si128(running)));
    return true;
}

// The fast path's test. While no step of a block crosses a multiple of 2^16 ticks, every
// extended ToA is the running ToA's upper bits over the packet's own coarse ToA, and the
// record's toa is those bits over the packet's low 20 bits: no sum of steps at all. A step
// can cross only between coarse ToAs at least 0x8000 apart, so it cannot when the coarse ToAs
// of the block and of the packet before it all lie in one half of the 16-bit range (the top
// bit of all of them equal). The packet before must be a data packet too: after a control
// packet the running ToA's low bits are not a coarse ToA in the stream. `any` and `all` are
// the bitwise or and and of the block's 16-byte loads, each of which starts 4 bytes into a
// packet: at bytes 0, 6 and 12 the coarse ToA's top bit (bit 3 of a packet's third byte), at
// bytes 3, 9 and 15 the type bits of the same three packets. Mid-stream data arrives in long
// runs of one half, so the test mostly passes; the general path takes the blocks where it
// does not.
VEXO_AVX2_INLINE bool OneHalfOfDataPackets(__m128i any, __m128i all) {
    const __m128i typeBits = _mm_setr_epi8(0, 0, 0, -64, 0, 0, 0, 0, 0, -64, 0, 0, 0, 0, 0, -64);
    const __m128i topBits = _mm_setr_epi8(8, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 8, 0, 0, 0);
    return _mm_testz_si128(any, _mm_or_si128(typeBits, topBits)) ||
           (_mm_testz_si128(any, typeBits) && _mm_testc_si128(all, topBits));
}

// None: the records are not written at all (the extension alone, for its running ToA).
enum class Store { Plain, Stream16, Stream32, None };

template <Store kStore>
VEXO_AVX2_INLINE void Store128(void* at, __m128i v) {
    if constexpr (kStore == Store::None)
        return;
    else if constexpr (kStore == Store::Plain)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at), v);
    else
        _mm_stream_si128(reinterpret_cast<__m128i*>(at), v);
}

template <Store kStore>
VEXO_AVX2_INLINE void Store256(void* at, __m256i v) {
    if constexpr (kStore == Store::None) {
        return;
    } else if constexpr (kStore == Store::Plain) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), v);
    } else if constexpr (kStore == Store::Stream32) {
        _mm256_stream_si256(reinterpret_cast<__m256i*>(at), v);
    } else {
        _mm_stream_si128(reinterpret_cast<__m128i*>(at), _mm256_castsi256_si128(v));
        _mm_stream_si128(reinterpret_cast<__m128i*>(static_cast<std::byte*>(at) + 16), _mm256_extracti128_si256(v, 1));
    }
}

template <Store kStore>
VEXO_AVX2_INLINE void StoreRecords(std::byte* block, std::size_t offset, __m256i raw, __m256i toa) {
    if constexpr (kStore == Store::None) return;  // no output at all: not even its addresses
    std::byte* const out = block + offset;
    const __m256i first = AddressAndTot(raw);
    // Records 0 | 2 and 1 | 3: each half is stored where it belongs.
    const __m256i even = _mm256_unpacklo_epi64(first, toa);
    const __m256i odd = _mm256_unpackhi_epi64(first, toa);
    Store128<kStore>(out, _mm256_castsi256_si128(even));
    Store128<kStore>(out + 16, _mm256_castsi256_si128(odd));
    Store128<kStore>(out + 32, _mm256_extracti128_si256(even, 1));
    Store128<kStore>(out + 48, _mm256_extracti128_si256(odd, 1));
}

// The fast path for eight records at p, preceded by a data packet decoded already (its last
// four bytes are read). `epoch`: the running ToA's bits from 16 on, shifted to a record toa's
// bit 20, in the upper 64 bits of each half.
template <Store kStore>
VEXO_AVX2_INLINE bool FastRecords(const std::byte* p, __m256i epoch, std::byte* out) {
    PrefetchAhead(p);
    const __m256i r0 = LoadPair(p - 4);
    const __m256i r1 = LoadPair(p + 2 * kPacketBytes - 4);
    const __m256i r2 = LoadPair(p + 4 * kPacketBytes - 4);
    const __m256i r3 = LoadPair(p + 6 * kPacketBytes - 4);
    const __m128i x0 = _mm256_castsi256_si128(r0), x1 = _mm256_castsi256_si128(r1);
    const __m128i x2 = _mm256_castsi256_si128(r2), x3 = _mm256_castsi256_si128(r3);
    const __m128i any = _mm_or_si128(_mm_or_si128(x0, x1), _mm_or_si128(x2, x3));
    const __m128i all = _mm_and_si128(_mm_and_si128(x0, x1), _mm_and_si128(x2, x3));
    if (!OneHalfOfDataPackets(any, all)) return false;
    if constexpr (kStore == Store::None) return true;
    Store256<kStore>(out, _mm256_or_si256(PairRecords<Layout::ToaTot>(r0, 4), epoch));
    Store256<kStore>(out + 32, _mm256_or_si256(PairRecords<Layout::ToaTot>(r1, 4), epoch));
    Store256<kStore>(out + 64, _mm256_or_si256(PairRecords<Layout::ToaTot>(r2, 4), epoch));
    Store256<kStore>(out + 96, _mm256_or_si256(PairRecords<Layout::ToaTot>(r3, 4), epoch));
    return true;
}

// The running ToA's bits from 16 on as a record toa's bits from 20 on.
VEXO_AVX2_INLINE std::uint64_t Epoch(std::uint64_t running) { return (running >> 16) << 20; }

// The running ToA after the data packet at p when no step crossed a multiple of 2^16 since
// `running`.
inline std::uint64_t SameEpoch(std::uint64_t running, const std::byte* p) {
    std::uint32_t low;
    std::memcpy(&low, p, sizeof low);
    return (running & ~std::uint64_t{0xFFFF}) | ((low >> 4) & 0xFFFF);
}

// Where the records of block `block` go (nowhere without stores).
template <Store kStore>
VEXO_AVX2_INLINE std::byte* BlockOut(std::byte* out, std::size_t block) {
    if constexpr (kStore == Store::None)
        return out;
    else
        return out + block * kBlockPackets * 16;
}

template <Store kStore>
VEXO_AVX2 std::size_t RecordsLoop(const std::byte* first, std::size_t length, std::uint64_t& runningToa,
                                  std::byte* out) {
    const std::size_t fastBlocks = length / kBlockBytes;
    const std::size_t generalBlocks = length < kBlockReach ? 0 : (length - kBlockReach) / kBlockBytes + 1;
    std::uint64_t running = runningToa;
    std::size_t done = 0;
    // The first block goes the general way: the fast one reads the packet before.
    while (done < generalBlocks) {
        const std::byte* p = first + done * kBlockBytes;
        std::byte* o = BlockOut<kStore>(out, done);
        Block b;
        if (!DecodeBlock(p, running, b)) break;
        StoreRecords<kStore>(o, 0, b.rawLo, b.toaLo);
        StoreRecords<kStore>(o, 64, b.rawHi, b.toaHi);
        ++done;
        // Past 2^63 the general path refuses; the fast one keeps the epoch, so it needs the
        // same bound for the scalar decoder's window never to pass 2^64.
        if (running >> 63) break;
        const __m256i epoch = _mm256_setr_epi64x(0, static_cast<long long>(Epoch(running)), 0,
                                                 static_cast<long long>(Epoch(running)));
        const std::size_t from = done;
        while (done < fastBlocks &&
               FastRecords<kStore>(first + done * kBlockBytes, epoch, BlockOut<kStore>(out, done)))
            ++done;
        if (done > from) running = SameEpoch(running, first + done * kBlockBytes - kPacketBytes);
    }
    if constexpr (kStore == Store::Stream16 || kStore == Store::Stream32) _mm_sfence();
    runningToa = running;
    return done * kBlockPackets;
}

bool Aligned16(const void* p) noexcept { return reinterpret_cast<std::uintptr_t>(p) % 16 == 0; }
bool Aligned32(const void* p) noexcept { return reinterpret_cast<std::uintptr_t>(p) % 32 == 0; }

VEXO_AVX2 std::size_t RecordsAvx2(const std::byte* first, std::size_t length, std::uint64_t& running, RecordOut out,
                                  bool stream) {
    // Streaming stores need aligned output.
    if (stream && Aligned32(out.records)) return RecordsLoop<Store::Stream32>(first, length, running, out.records);
    if (stream && Aligned16(out.records)) return RecordsLoop<Store::Stream16>(first, length, running, out.records);
    return RecordsLoop<Store::Plain>(first, length, running, out.records);
}

// The records kernel's extension without its stores: the fast path is then only its test.
VEXO_AVX2 std::size_t ExtendAvx2(const std::byte* first, std::size_t length, std::uint64_t& running) {
    return RecordsLoop<Store::None>(first, length, running, nullptr);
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

template <Store kStore>
VEXO_AVX2_INLINE void StoreColumns(ColumnOut out, std::size_t at, __m256i addressAndTotLo, __m256i addressAndTotHi,
                                   __m256i toaLo, __m256i toaHi) {
    Store256<kStore>(out.toa + at, toaLo);
    Store256<kStore>(out.toa + at + 4, toaHi);
    __m256i address, tot;
    SplitColumns(addressAndTotLo, addressAndTotHi, address, tot);
    Store256<kStore>(out.address + at, address);
    Store128<kStore>(out.tot + at, _mm_packus_epi32(_mm256_castsi256_si128(tot), _mm256_extracti128_si256(tot, 1)));
}

// FastRecords for the columns; `epoch` in every 64-bit lane.
template <Store kStore>
VEXO_AVX2_INLINE bool FastColumns(const std::byte* p, __m256i epoch, ColumnOut out, std::size_t at) {
    // Each half as FastRecords' loads: four bytes of a packet, then two whole ones.
    const __m256i lo = LoadFour(p - 4);
    const __m256i hi = LoadFour(p + 4 * kPacketBytes - 4);
    const __m256i any = _mm256_or_si256(lo, hi);
    const __m256i all = _mm256_and_si256(lo, hi);
    if (!OneHalfOfDataPackets(_mm_or_si128(_mm256_castsi256_si128(any), _mm256_extracti128_si256(any, 1)),
                              _mm_and_si128(_mm256_castsi256_si128(all), _mm256_extracti128_si256(all, 1))))
        return false;
    const __m256i low20 = _mm256_setr_epi8(4, 5, 6, -1, -1, -1, -1, -1, 10, 11, 12, -1, -1, -1, -1, -1,  //
                                           4, 5, 6, -1, -1, -1, -1, -1, 10, 11, 12, -1, -1, -1, -1, -1);
    const __m256i mask = _mm256_set1_epi64x(0xFFFFF);
    const __m256i toaLo = _mm256_or_si256(_mm256_and_si256(_mm256_shuffle_epi8(lo, low20), mask), epoch);
    const __m256i toaHi = _mm256_or_si256(_mm256_and_si256(_mm256_shuffle_epi8(hi, low20), mask), epoch);
    StoreColumns<kStore>(out, at, AddressAndTot(lo, 4), AddressAndTot(hi, 4), toaLo, toaHi);
    return true;
}

template <Store kStore>
VEXO_AVX2 std::size_t ColumnsLoop(const std::byte* first, std::size_t length, std::uint64_t& runningToa,
                                  ColumnOut out) {
    const std::size_t fastBlocks = length / kBlockBytes;
    const std::size_t generalBlocks = length < kBlockReach ? 0 : (length - kBlockReach) / kBlockBytes + 1;
    std::uint64_t running = runningToa;
    std::size_t done = 0;
    while (done < generalBlocks) {
        Block b;
        if (!DecodeBlock(first + done * kBlockBytes, running, b)) break;
        StoreColumns<kStore>(out, done * kBlockPackets, AddressAndTot(b.rawLo), AddressAndTot(b.rawHi), b.toaLo,
                             b.toaHi);
        ++done;
        if (running >> 63) break;
        const __m256i epoch = _mm256_set1_epi64x(static_cast<long long>(Epoch(running)));
        const std::size_t from = done;
        while (done < fastBlocks && FastColumns<kStore>(first + done * kBlockBytes, epoch, out, done * kBlockPackets))
            ++done;
        if (done > from) running = SameEpoch(running, first + done * kBlockBytes - kPacketBytes);
    }
    if constexpr (kStore != Store::Plain) _mm_sfence();
    runningToa = running;
    return done * kBlockPackets;
}

VEXO_AVX2 std::size_t ColumnsAvx2(const std::byte* first, std::size_t length, std::uint64_t& running, ColumnOut out,
                                  bool stream) {
    if (stream && Aligned32(out.address) && Aligned16(out.tot) && Aligned32(out.toa))
        return ColumnsLoop<Store::Stream32>(first, length, running, out);
    if (stream && Aligned16(out.address) && Aligned16(out.tot) && Aligned16(out.toa))
        return ColumnsLoop<Store::Stream16>(first, length, running, out);
    return ColumnsLoop<Store::Plain>(first, length, running, out);
}

// The sequential modes' records: no state, so each packet's record comes from its own bytes.
// `kStore`: Plain or Stream16 (the records are 16-byte aligned; whole pairs go out as 32-byte
// streaming stores where they are 32-byte aligned).
template <Layout kLayout, Store kStore>
VEXO_AVX2 Decoded SequentialLoop(const std::byte* p, std::size_t length, std::byte* out) {
    if (length < kBlockReach) return {};
    const std::size_t blocks = (length - kBlockReach) / kBlockBytes + 1;
    const __m128i typeBits = _mm_setr_epi8(0, 0, 0, 0, 0, -64, 0, 0, 0, 0, 0, -64, 0, 0, 0, 0);
    std::byte* o = out;
    std::size_t done = 0;
    for (; done < blocks; ++done, p += kBlockBytes) {
        const __m256i r[4] = {LoadPair(p), LoadPair(p + 2 * kPacketBytes), LoadPair(p + 4 * kPacketBytes),
                              LoadPair(p + 6 * kPacketBytes)};
        const __m128i any = _mm_or_si128(_mm_or_si128(_mm256_castsi256_si128(r[0]), _mm256_castsi256_si128(r[1])),
                                         _mm_or_si128(_mm256_castsi256_si128(r[2]), _mm256_castsi256_si128(r[3])));
        if (_mm_testz_si128(any, typeBits)) {
            if (kStore == Store::Stream16 && Aligned32(o)) {
                for (int j = 0; j < 4; ++j) Store256<Store::Stream32>(o + 32 * j, PairRecords<kLayout>(r[j], 0));
            } else {
                for (int j = 0; j < 4; ++j) Store256<kStore>(o + 32 * j, PairRecords<kLayout>(r[j], 0));
            }
            o += kBlockPackets * 16;
            continue;
        }
        // Control packets among them (one in 64 in the benchmark's buffers; handing each such
        // block to the scalar decoder cost as much as decoding the other seven here): every
        // record is written at the next free slot, which moves on after a data packet only.
        std::size_t kept[kBlockPackets];
        bool others = false;
        for (std::size_t k = 0; k < kBlockPackets; ++k) {
            const unsigned type = std::to_integer<unsigned>(p[k * kPacketBytes + 5]) >> 6;
            others |= type == 1 || type == 2;
            kept[k] = type == 0 ? 16 : 0;
        }
        if (others) break;
        for (int j = 0; j < 4; ++j) {
            const __m256i records = PairRecords<kLayout>(r[j], 0);
            Store128<kStore>(o, _mm256_castsi256_si128(records));
            o += kept[2 * j];
            Store128<kStore>(o, _mm256_extracti128_si256(records, 1));
            o += kept[2 * j + 1];
        }
    }
    if constexpr (kStore != Store::Plain) _mm_sfence();
    return {done * kBlockPackets, static_cast<std::size_t>(o - out) / 16};
}

template <Layout kLayout>
VEXO_AVX2 Decoded SequentialAvx2(const std::byte* first, std::size_t length, std::byte* out, bool stream) {
    if (stream && Aligned16(out)) return SequentialLoop<kLayout, Store::Stream16>(first, length, out);
    return SequentialLoop<kLayout, Store::Plain>(first, length, out);
}

constexpr Kernels kAvx2{&RecordsAvx2, &ColumnsAvx2, &ExtendAvx2, &SequentialAvx2<Layout::ToaTot>,
                        &SequentialAvx2<Layout::ItotEvent>};

#endif  // VEXO_HAVE_AVX2_KERNELS

constexpr Kernels kNone{};

std::atomic<int> g_choice{static_cast<int>(Choice::Best)};
std::atomic<std::size_t> g_streamingBytes{kDefaultStreamingBytes};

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
    if (g_choice.load(std::memory_order_relaxed) == static_cast<int>(Choice::Scalar) || !Available()) return kNone;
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

#include "Tpx3Pipeline/sort/toa_sorter.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <utility>
#include <stdexcept>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VEXO_SORT_HAVE_AVX2 1
#define VEXO_SORT_AVX2 __attribute__((target("avx2")))
#define VEXO_SORT_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline
#else
#define VEXO_SORT_HAVE_AVX2 0
#endif

#include "Tpx3Pipeline/parallel/scratch_pool.hpp"
#include "vexo_log/log.hpp"

namespace Tpx3Pipeline {

using RawPacketConverter::DdToaTot::Packet;

namespace {

bool ToaLess(const Packet& a, const Packet& b) { return a.toa < b.toa; }

void InsertionSort(Packet* first, Packet* last) {
    for (Packet* i = first + 1; i < last; ++i) {
        if (!(i->toa < (i - 1)->toa)) continue;
        const Packet x = *i;
        Packet* j = i;
        do {
            *j = *(j - 1);
            --j;
        } while (j > first && x.toa < (j - 1)->toa);
        *j = x;
    }
}

// Scratch of the pre-sort, one per block being sorted at once, from the process's pool: a
// full block is 10 MB, and fresh pages for every block (or every acquisition) would cost more
// than the sort.
struct SortScratch {
    std::vector<std::uint32_t> counts;
    std::vector<Packet> packets;
    std::vector<Packet> input;  // the in-place sort's copy of its input
};

using ScratchLease = ScratchPool<SortScratch>::Lease;

// Only under a ScratchLease (SortPacketsByToa and DecodeSortedPackets take one).
SortScratch& Scratch() { return ScratchPool<SortScratch>::Current(); }

struct Range {
    std::uint64_t lo, hi;
    bool sorted;
};

// The bucket counts of a round's sort live in a ring indexed by the toa itself (its bits
// above the buckets' width, modulo the ring), so that a chunk can be counted while it is
// scanned, before its smallest toa is known: the round's buckets are then the ring's run from
// its smallest toa's bucket. Outside a round every counter is zero.
constexpr int kRingBits = 17;
constexpr std::size_t kRing = std::size_t{1} << kRingBits;
constexpr std::uint64_t kRingMask = kRing - 1;

// Adds toas to the ring's counts at buckets 2^shift wide; with no counts, does nothing.
struct Counter {
    std::uint16_t* counts = nullptr;
    int shift = 0;
    void Add(std::uint64_t toa) const { ++counts[(toa >> shift) & kRingMask]; }
};

// Scans [data, data + n): its smallest and largest toa and whether it is in order; copies it
// to `copy` when kCopy, and counts it into `count` when kCount.
template <bool kCopy, bool kCount>
Range ScanScalar(const Packet* data, std::size_t n, Packet* copy, const Counter& count) {
    std::uint64_t lo = data[0].toa, hi = data[0].toa, previous = data[0].toa;
    bool sorted = true;
    for (std::size_t i = 0; i < n; ++i) {
        const Packet p = data[i];
        if constexpr (kCopy) copy[i] = p;
        if constexpr (kCount) count.Add(p.toa);
        sorted &= previous <= p.toa;
        previous = p.toa;
        lo = std::min(lo, p.toa);
        hi = std::max(hi, p.toa);
    }
    return {lo, hi, sorted};
}

#if VEXO_SORT_HAVE_AVX2
// ScanScalar four records at a time: a chain of scalar compares through every chunk cost
// about as much as counting its buckets. The toas of records 0 and 2 go to the low half and
// those of 1 and 3 to the high half, with the top bit flipped so that the signed compares
// order them as unsigned; each record is compared with the one before it by a second pair of
// loads one record back, which lines them up lane by lane. The counting reads the toas again
// as scalars: the loads are cheaper than taking the lanes apart.
VEXO_SORT_AVX2_INLINE __m256i LoadTwo(const Packet* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

VEXO_SORT_AVX2_INLINE __m256i FlippedToas(__m256i a, __m256i b) {
    return _mm256_xor_si256(_mm256_unpackhi_epi64(a, b), _mm256_set1_epi64x(INT64_MIN));
}

template <bool kCopy, bool kCount>
VEXO_SORT_AVX2 Range ScanAvx2(const Packet* data, std::size_t n, Packet* copy, const Counter& count) {
    if (n < 5) return ScanScalar<kCopy, kCount>(data, n, copy, count);
    const __m256i flip = _mm256_set1_epi64x(INT64_MIN);
    __m256i lo = FlippedToas(LoadTwo(data), LoadTwo(data + 2)), hi = lo, descents = _mm256_setzero_si256();
    if constexpr (kCopy) copy[0] = data[0];
    if constexpr (kCount) count.Add(data[0].toa);
    std::size_t i = 1;
    for (; i + 4 <= n; i += 4) {
        const __m256i a = LoadTwo(data + i), b = LoadTwo(data + i + 2);
        if constexpr (kCopy) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(copy + i), a);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(copy + i + 2), b);
        }
        if constexpr (kCount) {
            count.Add(data[i].toa);
            count.Add(data[i + 1].toa);
            count.Add(data[i + 2].toa);
            count.Add(data[i + 3].toa);
        }
        const __m256i t = FlippedToas(a, b);
        descents = _mm256_or_si256(descents, _mm256_cmpgt_epi64(FlippedToas(LoadTwo(data + i - 1), LoadTwo(data + i + 1)), t));
        lo = _mm256_blendv_epi8(lo, t, _mm256_cmpgt_epi64(lo, t));
        hi = _mm256_blendv_epi8(hi, t, _mm256_cmpgt_epi64(t, hi));
    }
    alignas(32) std::uint64_t los[4], his[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(los), _mm256_xor_si256(lo, flip));
    _mm256_store_si256(reinterpret_cast<__m256i*>(his), _mm256_xor_si256(hi, flip));
    Range r{std::min(std::min(los[0], los[1]), std::min(los[2], los[3])),
            std::max(std::max(his[0], his[1]), std::max(his[2], his[3])), _mm256_testz_si256(descents, descents) != 0};
    for (; i < n; ++i) {
        const std::uint64_t t = data[i].toa;
        if constexpr (kCopy) copy[i] = data[i];
        if constexpr (kCount) count.Add(t);
        r.sorted &= data[i - 1].toa <= t;
        r.lo = std::min(r.lo, t);
        r.hi = std::max(r.hi, t);
    }
    return r;
}
#endif

#if VEXO_SORT_HAVE_AVX2
// Copies [from, from + n) to `to` (16-byte aligned) with non-temporal stores, a whole 32-byte
// line part at a time where `to` allows.
VEXO_SORT_AVX2 void StreamAvx2(const Packet* from, std::size_t n, Packet* to) {
    std::size_t i = 0;
    if (n > 0 && reinterpret_cast<std::uintptr_t>(to) % 32 != 0) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(to), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
        i = 1;
    }
    for (; i + 2 <= n; i += 2) _mm256_stream_si256(reinterpret_cast<__m256i*>(to + i), LoadTwo(from + i));
    if (i < n)
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
}
#endif

// With the decoder's vector kernels: the same processors run these, and a test that chooses
// the scalar decoder gets the scalar scans as well.
bool VectorScan() {
#if VEXO_SORT_HAVE_AVX2
    return RawPacketConverter::simd::Active().records != nullptr;
#else
    return false;
#endif
}

template <bool kCopy, bool kCount>
Range ScanWith(const Packet* data, std::size_t n, Packet* copy, const Counter& count) {
#if VEXO_SORT_HAVE_AVX2
    if (VectorScan()) return ScanAvx2<kCopy, kCount>(data, n, copy, count);
#endif
    return ScanScalar<kCopy, kCount>(data, n, copy, count);
}

Range Scan(const Packet* data, std::size_t n) { return ScanWith<false, false>(data, n, nullptr, {}); }

// Scan that also copies the packets to `copy` (unless they are there) and counts them into
// `count` (unless it has no counts).
Range ScanCopyCount(const Packet* data, std::size_t n, Packet* copy, const Counter& count) {
    const bool copying = copy != data;
    if (count.counts) return copying ? ScanWith<true, true>(data, n, copy, count) : ScanWith<false, true>(data, n, copy, count);
    return copying ? ScanWith<true, false>(data, n, copy, count) : ScanWith<false, false>(data, n, copy, count);
}

// Digits of the least-significant-digit radix sort of (toa - lo). The top digit has about a
// sixteenth as many values as the range has packets: the detector's blocks are nearly
// sorted, so its scatter writes almost sequentially. The digits below it (usually one of a
// few bits) are narrow enough that their scatter stays in cache.
constexpr int kLowDigitBits = 11;
constexpr int kMaxLowDigits = 3;

struct Digit {
    int shift;
    std::uint64_t mask;
    std::size_t values;
};

// The digits, lowest first, or none when the block's span needs more passes than a sort
// of its own (only a corrupt stream spreads one buffer's times that far).
std::vector<Digit> PlanDigits(std::size_t n, std::uint64_t span) {
    const int spanBits = std::bit_width(span);
    const int topBits = std::min(spanBits, int(std::bit_width(std::max<std::size_t>(n / 16, 1))));
    const int lowBits = spanBits - topBits;
    const int lowDigits = (lowBits + kLowDigitBits - 1) / kLowDigitBits;
    if (lowDigits > kMaxLowDigits) return {};
    std::vector<Digit> digits;
    for (int d = 0, shift = 0; d < lowDigits; ++d) {
        const int bits = std::min(kLowDigitBits, lowBits - shift);
        digits.push_back({shift, (std::uint64_t{1} << bits) - 1, std::size_t{1} << bits});
        shift += bits;
    }
    digits.push_back({lowBits, ~std::uint64_t{0}, std::size_t(span >> lowBits) + 1});
    return digits;
}

// Sorts [in, in + n) into out, stably, through tmp. tmp is distinct from both; in may be out
// when the number of digits is even, since the first pass then reads all of it into tmp.
void RadixSort(const Packet* in, std::size_t n, std::uint64_t lo, const std::vector<Digit>& digits,
               Packet* tmp, Packet* out) {
    std::size_t total = 0;
    for (const Digit& d : digits) total += d.values;
    auto& counts = Scratch().counts;
    counts.assign(total, 0);

    // One counting pass for every digit.
    std::uint32_t* c[kMaxLowDigits + 1];
    for (std::size_t d = 0, at = 0; d < digits.size(); at += digits[d].values, ++d) c[d] = counts.data() + at;
    if (digits.size() == 2) {
        const std::uint64_t lowMask = digits[0].mask;
        const int topShift = digits[1].shift;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t key = in[i].toa - lo;
            ++c[0][key & lowMask];
            ++c[1][key >> topShift];
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t key = in[i].toa - lo;
            for (std::size_t d = 0; d < digits.size(); ++d) ++c[d][(key >> digits[d].shift) & digits[d].mask];
        }
    }

    // Each pass scatters into the other array; the last one lands in out.
    const Packet* from = in;
    for (std::size_t d = 0; d < digits.size(); ++d) {
        Packet* to = (digits.size() - 1 - d) % 2 == 0 ? out : tmp;
        std::uint32_t* const cursor = c[d];
        std::uint32_t sum = 0;
        for (std::size_t v = 0; v < digits[d].values; ++v) sum += std::exchange(cursor[v], sum);
        const int shift = digits[d].shift;
        const std::uint64_t mask = digits[d].mask;
        for (std::size_t i = 0; i < n; ++i) to[cursor[((from[i].toa - lo) >> shift) & mask]++] = from[i];
        from = to;
    }
}

constexpr std::size_t kInsertionLimit = 64;

// Sorts [data, data + n) in place through the scratch; n fits the bucket counters.
void SortRange(Packet* data, std::size_t n, const Range& range) {
    if (range.sorted) return;
    if (n <= kInsertionLimit) {
        InsertionSort(data, data + n);
        return;
    }
    const auto digits = PlanDigits(n, range.hi - range.lo);
    if (digits.empty()) {
        std::stable_sort(data, data + n, ToaLess);
        return;
    }
    auto& scratch = Scratch();
    scratch.packets.resize(n);
    if (digits.size() % 2 == 0) {
        RadixSort(data, n, range.lo, digits, scratch.packets.data(), data);
    } else {
        scratch.input.assign(data, data + n);
        RadixSort(scratch.input.data(), n, range.lo, digits, scratch.packets.data(), data);
    }
}

// A block is sorted a chunk at a time in a scratch round that stays in the core's own cache:
// the chunk's packets with the ones carried over from the round before, scattered in time
// order into the other round's memory by one bucket pass, and written out from there by one
// sequential pass. Only what the next chunk may still precede is kept back and carried: the
// block crosses the memory bus once, and each packet's record is moved three times, each
// time within cache or straight to its final place.
constexpr std::size_t kChunk = 4096;
// A round holds at most kCarry carried packets and then a chunk of at most kCarry. The carried
// packets are what the stream's disorder spans; a chunk grows to twice what was carried
// last, so that a wide disorder is not sorted again and again. A round's bucket counts
// (16 bits) hold all of it.
constexpr std::size_t kCarry = std::size_t{1} << 14;
constexpr std::size_t kRound = 2 * kCarry;

// Memory that is not filled before use: a page is only touched (and faulted in) when a round
// reaches it, which is a small part of a round on the detector's streams.
template <typename T>
class Uninitialized {
public:
    T* data() {
        if (!data_) data_.reset(static_cast<T*>(::operator new(kRound * sizeof(T), std::align_val_t{64})));
        return data_.get();
    }

private:
    struct Free {
        void operator()(T* p) const { ::operator delete(p, std::align_val_t{64}); }
    };
    std::unique_ptr<T, Free> data_;
};

struct RoundScratch {
    Uninitialized<Packet> rounds[2];  // kCarry carried, then a chunk; or a sorted round
    std::vector<std::uint16_t> ring;  // kRing bucket counts, all zero between rounds
    bool ringDirty = false;           // a round left counts behind (it was abandoned)

    std::uint16_t* Ring() {
        if (ring.empty()) ring.assign(kRing, 0);
        return ring.data();
    }
};

// Lent like SortScratch: a round is most of a megabyte, kept warm for the next block.
using RoundLease = ScratchPool<RoundScratch>::Lease;

// Only under a RoundLease (SortPacketsByToa and DecodeSortedPackets take one).
RoundScratch& Rounds() { return ScratchPool<RoundScratch>::Current(); }

#if VEXO_SORT_HAVE_AVX2
// PrefixCounts sixteen counts at a time: the sums within each half as SSE2 does them, then
// the low half's total added to the high half.
VEXO_SORT_AVX2 std::uint16_t PrefixCountsAvx2(std::uint16_t* counts, std::size_t n, std::uint16_t& sum) {
    std::size_t v = 0;
    __m256i carry = _mm256_set1_epi16(std::int16_t(sum)), top = _mm256_setzero_si256();
    for (; v + 16 <= n; v += 16) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(counts + v));
        __m256i inclusive = _mm256_add_epi16(x, _mm256_slli_si256(x, 2));
        inclusive = _mm256_add_epi16(inclusive, _mm256_slli_si256(inclusive, 4));
        inclusive = _mm256_add_epi16(inclusive, _mm256_slli_si256(inclusive, 8));
        // Each half's last sum in all of its lanes; the low half's goes to the high half.
        __m256i last = _mm256_shufflehi_epi16(inclusive, 0xFF);
        last = _mm256_unpackhi_epi64(last, last);
        inclusive = _mm256_add_epi16(inclusive, _mm256_permute2x128_si256(last, last, 0x08));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(counts + v), _mm256_add_epi16(_mm256_sub_epi16(inclusive, x), carry));
        top = _mm256_max_epu16(top, x);
        carry = _mm256_add_epi16(carry, _mm256_permute4x64_epi64(_mm256_add_epi16(last, _mm256_permute2x128_si256(last, last, 0x08)), 0xFF));
    }
    sum = std::uint16_t(_mm256_extract_epi16(carry, 0));
    __m128i t = _mm_max_epu16(_mm256_castsi256_si128(top), _mm256_extracti128_si256(top, 1));
    t = _mm_max_epu16(t, _mm_srli_si128(t, 8));
    t = _mm_max_epu16(t, _mm_srli_si128(t, 4));
    t = _mm_max_epu16(t, _mm_srli_si128(t, 2));
    std::uint16_t largest = std::uint16_t(_mm_extract_epi16(t, 0));
    for (; v < n; ++v) {
        largest = std::max(largest, counts[v]);
        sum = std::uint16_t(sum + std::exchange(counts[v], sum));
    }
    return largest;
}
#endif

// Exclusive prefix sums of the bucket counts, continuing from `sum` (left at the total);
// returns the largest count.
std::uint16_t PrefixCounts(std::uint16_t* counts, std::size_t n, std::uint16_t& sum) {
#if VEXO_SORT_HAVE_AVX2
    if (VectorScan()) return PrefixCountsAvx2(counts, n, sum);
#endif
    std::size_t v = 0;
    std::uint16_t largest = 0;
#if defined(__SSE2__)
    __m128i carry = _mm_set1_epi16(std::int16_t(sum)), top = _mm_set1_epi16(-0x8000);
    for (; v + 8 <= n; v += 8) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts + v));
        __m128i inclusive = _mm_add_epi16(x, _mm_slli_si128(x, 2));
        inclusive = _mm_add_epi16(inclusive, _mm_slli_si128(inclusive, 4));
        inclusive = _mm_add_epi16(inclusive, _mm_slli_si128(inclusive, 8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(counts + v), _mm_add_epi16(_mm_sub_epi16(inclusive, x), carry));
        // Unsigned order through the signed maximum: the top bit flipped.
        top = _mm_max_epi16(top, _mm_xor_si128(x, _mm_set1_epi16(-0x8000)));
        const __m128i last = _mm_shufflehi_epi16(inclusive, 0xFF);
        carry = _mm_add_epi16(carry, _mm_unpackhi_epi64(last, last));
    }
    sum = std::uint16_t(_mm_cvtsi128_si32(carry));
    top = _mm_max_epi16(top, _mm_srli_si128(top, 8));
    top = _mm_max_epi16(top, _mm_srli_si128(top, 4));
    top = _mm_max_epi16(top, _mm_srli_si128(top, 2));
    largest = std::uint16_t(_mm_cvtsi128_si32(top) ^ 0x8000);
#endif
    for (; v < n; ++v) {
        largest = std::max(largest, counts[v]);
        sum = std::uint16_t(sum + std::exchange(counts[v], sum));
    }
    return largest;
}

// The ring's buckets of the toas [lo, hi] at 2^shift ticks: `first` in the ring, `count` of
// them in order (wrapping at the ring's end); more than kRing when the ring cannot hold them.
struct RingRun {
    std::size_t first, count;

    RingRun(std::uint64_t lo, std::uint64_t hi, int shift)
        : first(std::size_t((lo >> shift) & kRingMask)), count(std::size_t((hi >> shift) - (lo >> shift)) + 1) {}

    // Calls f(begin, length) for the run's one or two pieces of the ring, in order.
    template <typename F>
    void Pieces(F&& f) const {
        const std::size_t head = std::min(count, kRing - first);
        f(first, head);
        if (count > head) f(std::size_t{0}, count - head);
    }
};

// Sets the counts of the toas [lo, hi] at 2^shift back to zero (all of them when the run
// is longer than the ring, which then wrapped onto itself).
void ClearRing(std::uint64_t lo, std::uint64_t hi, int shift) {
    auto& scratch = Rounds();
    std::uint16_t* const ring = scratch.Ring();
    const RingRun run(lo, hi, shift);
    if (run.count > kRing)
        std::fill_n(ring, kRing, std::uint16_t{0});
    else
        run.Pieces([&](std::size_t at, std::size_t length) { std::fill_n(ring + at, length, std::uint16_t{0}); });
    scratch.ringDirty = false;
}

// Writes [p, p + n) (toas [lo, hi]) to `out` ordered by toa, stably, by one bucket pass over
// the toas and an insertion sort. The buckets are two to four per packet, so on the
// detector's streams they hold one packet or none and the insertion sort moves almost
// nothing; a bucket that a burst filled is sorted on its own.
//
// When `shift` is not negative, the packets from `uncounted` on are counted in the ring
// already at that width; it is kept when it is the width the round would choose or half of
// it (twice the buckets), otherwise they are counted again: wider buckets hold more packets
// for the insertion sort to order. Returns the width used; leaves the ring zero.
int SortRecords(const Packet* p, std::size_t n, std::uint64_t lo, std::uint64_t hi, Packet* out, int shift,
                std::size_t uncounted) {
    auto& scratch = Rounds();
    std::uint16_t* const counts = scratch.Ring();
    int wanted = std::max(0, int(std::bit_width(hi - lo)) - int(std::bit_width(n)) - 1);
    while (RingRun(lo, hi, wanted).count > kRing) ++wanted;
    if (shift < 0 || shift + 1 < wanted || shift > wanted || RingRun(lo, hi, shift).count > kRing) {
        if (shift >= 0) ClearRing(lo, hi, shift);
        shift = wanted;
        uncounted = n;
    }
    scratch.ringDirty = true;
    const Counter counter{counts, shift};
    for (std::size_t i = 0; i < uncounted; ++i) counter.Add(p[i].toa);
    const RingRun run(lo, hi, shift);
    std::uint16_t largest = 0, sum = 0;
    run.Pieces([&](std::size_t at, std::size_t length) {
        largest = std::max(largest, PrefixCounts(counts + at, length, sum));
    });
    auto bucket = [&](std::size_t i) { return std::size_t((p[i].toa >> shift) & kRingMask); };
    // Four packets at a time: their cursors are all loaded before any is stored back, which
    // keeps the loads from waiting on the stores of the packets before (whose places come
    // from loads themselves). Packets that share a bucket go one by one.
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const std::size_t b0 = bucket(i), b1 = bucket(i + 1), b2 = bucket(i + 2), b3 = bucket(i + 3);
        if (((b0 == b1) | (b0 == b2) | (b0 == b3) | (b1 == b2) | (b1 == b3) | (b2 == b3)) == 0) {
            const std::uint16_t c0 = counts[b0], c1 = counts[b1], c2 = counts[b2], c3 = counts[b3];
            counts[b0] = std::uint16_t(c0 + 1);
            counts[b1] = std::uint16_t(c1 + 1);
            counts[b2] = std::uint16_t(c2 + 1);
            counts[b3] = std::uint16_t(c3 + 1);
            out[c0] = p[i];
            out[c1] = p[i + 1];
            out[c2] = p[i + 2];
            out[c3] = p[i + 3];
        } else {
            for (std::size_t j = i; j < i + 4; ++j) out[counts[bucket(j)]++] = p[j];
        }
    }
    for (; i < n; ++i) out[counts[bucket(i)]++] = p[i];
    // Each bucket's counter now holds its end. A bucket of one toa holds its packets in their
    // order: nothing is left to sort.
    if (shift > 0 && largest > kInsertionLimit) {
        std::uint16_t begin = 0;
        run.Pieces([&](std::size_t at, std::size_t length) {
            for (std::size_t v = at; v < at + length; ++v) {
                if (counts[v] - begin > int(kInsertionLimit)) std::stable_sort(out + begin, out + counts[v], ToaLess);
                begin = counts[v];
            }
        });
    }
    ClearRing(lo, hi, shift);
    if (shift > 0) InsertionSort(out, out + n);
    return shift;
}

// Sorts a block chunk by chunk (see kChunk). Each chunk, given in arrival order, is sorted
// together with what the chunk before it carried; of that, what sorts before the next chunk's
// smallest toa is written out, and the rest is carried on. That relies on no later chunk
// reaching below what was written; a stream whose disorder spans more (not what the detector
// sends) is written in arrival order from there on and sorted as a whole at the end.
class ChunkSorter {
public:
    // `out` receives the block; `packets` is about its size, for the choice of stores.
    ChunkSorter(Packet* out, std::size_t packets)
        : out_(out),
          stream_(packets * sizeof(Packet) > RawPacketConverter::simd::StreamingBytes() &&
                  reinterpret_cast<std::uintptr_t>(out) % 16 == 0) {
        auto& scratch = Rounds();
        if (scratch.ringDirty) {
            std::fill_n(scratch.Ring(), kRing, std::uint16_t{0});
            scratch.ringDirty = false;
        }
    }

    // Where the next chunk is to be written, and its length (the last one may be shorter).
    Packet* Slot() { return Round(next_) + kCarry; }
    std::size_t ChunkLength() const { return std::clamp<std::size_t>(2 * lastCarried_, kChunk, kCarry); }
    bool Whole() const { return whole_; }

    // Scans the next `n` packets, at `from`, into Slot() (where they may lie already), for
    // Add. While the chunks come out of order, they are counted into the ring's buckets at
    // the width the last round used, on the way: the round's sort then need not read them
    // once more.
    Range ScanChunk(const Packet* from, std::size_t n) {
        counted_ = countNext_ && !whole_;
        if (!counted_) return ScanCopyCount(from, n, Slot(), {});
        Rounds().ringDirty = true;
        return ScanCopyCount(from, n, Slot(), Counter{Rounds().Ring(), shift_});
    }

    // The next `n` packets (at least one) are at Slot(); `range` is their scan (ScanChunk).
    void Add(std::size_t n, const Range& range) {
        Packet* const chunk = Slot();
        added_ += n;
        if (whole_) {
            Write(chunk, n);
            return;
        }
        tryInPlace_ = range.sorted;
        if (emittedAny_ && range.lo < lastEmitted_) {
            Uncount(range);
            SpillInArrivalOrder(chunk, n);
            return;
        }
        // What sorts before this chunk's smallest toa is final.
        std::size_t cut = 0;
        for (std::size_t step = std::bit_floor(pending_); step > 0; step /= 2)
            if (cut + step <= pending_ && held_[cut + step - 1].toa < range.lo) cut += step;
        const std::size_t carried = pending_ - cut;
        if (carried > kCarry) {
            Uncount(range);
            SpillInArrivalOrder(chunk, n);
            return;
        }
        lastCarried_ = carried;
        Packet* const first = chunk - carried;
        std::copy_n(held_ + cut, carried, first);
        EmitPending(cut);
        pending_ = 0;
        inPlace_ = false;
        SortRound(first, carried + n, range);
    }

    // For an in-place sort: keeps the next `n` packets where they lie (at out + Count()) when
    // they come sorted and after everything held, so a sorted block is only read. Returns
    // false, having changed nothing, otherwise; it stops trying after a chunk that was not.
    bool TakeSortedInPlace(std::size_t n) {
        if (whole_ || !tryInPlace_) return false;
        const Range range = Scan(out_ + added_, n);
        if (!range.sorted || (emittedAny_ && range.lo < lastEmitted_) ||
            (pending_ > 0 && range.lo < held_[pending_ - 1].toa)) {
            tryInPlace_ = false;
            return false;
        }
        EmitPending(pending_);
        inPlace_ = true;
        held_ = out_ + added_;
        pending_ = n;
        added_ += n;
        return true;
    }

    // The caller's packets already lie where they would be written (an in-place sort once
    // whole_ is set).
    void Skip(std::size_t n) {
        added_ += n;
        emitted_ += n;
    }

    std::size_t Count() const { return added_; }

    void Finish() {
        if (!whole_) {
            EmitPending(pending_);
            pending_ = 0;
        }
#if defined(__SSE2__)
        if (streamed_) _mm_sfence();
#endif
        if (!whole_) return;
        const Range range = Scan(out_, added_);
        if (added_ > UINT32_MAX && !range.sorted)
            std::stable_sort(out_, out_ + added_, ToaLess);
        else
            SortRange(out_, added_, range);
    }

private:
    Packet* Round(unsigned which) { return Rounds().rounds[which].data(); }

    // Takes back what ScanChunk counted of a chunk (toas `range`) that is not sorted as a round.
    void Uncount(const Range& range) {
        if (counted_) ClearRing(range.lo, range.hi, shift_);
        counted_ = false;
    }

    // Sorts the round [first, first + n): the carried packets (sorted, older) and then the
    // chunk (whose scan is `chunk`), into the other round's memory, which then holds them.
    void SortRound(Packet* first, std::size_t n, const Range& chunk) {
        const std::size_t carried = std::size_t(Slot() - first);
        // The carried packets are not below the chunk's smallest toa (they were cut there).
        const std::uint64_t lo = chunk.lo;
        const std::uint64_t hi = carried ? std::max(chunk.hi, first[carried - 1].toa) : chunk.hi;
        pending_ = n;
        // Counting while scanning pays while the chunks come out of order.
        countNext_ = !chunk.sorted;
        const int counted = counted_ ? shift_ : -1;
        counted_ = false;
        if (chunk.sorted && (carried == 0 || first[carried - 1].toa <= first[carried].toa)) {
            // In order already: held where it is, and the next chunk goes to the other round.
            if (counted >= 0) ClearRing(chunk.lo, chunk.hi, counted);
            held_ = first;
            next_ ^= 1;
            return;
        }
        held_ = Round(next_ ^ 1);
        shift_ = SortRecords(first, n, lo, hi, Round(next_ ^ 1), counted, carried);
    }

    // Writes [from, from + n) after what is written.
    void Emit(const Packet* from, std::size_t n) {
        if (n == 0) return;
        Packet* const to = out_ + emitted_;
        std::size_t i = 0;
#if defined(__SSE2__)
        if (stream_) {
            // Straight to memory: the block is larger than the caches, and the lines need
            // not be read first.
#if VEXO_SORT_HAVE_AVX2
            if (VectorScan()) {
                StreamAvx2(from, n, to);
                i = n;
            }
#endif
            for (; i < n; ++i)
                _mm_stream_si128(reinterpret_cast<__m128i*>(to + i),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
            streamed_ = true;
        }
#endif
        std::copy(from + i, from + n, to + i);
        emitted_ += n;
        lastEmitted_ = from[n - 1].toa;
        emittedAny_ = true;
    }

    // Writes the first `n` held packets: the last round's, or a sorted chunk left in place.
    void EmitPending(std::size_t n) {
        if (n == 0) return;
        if (!inPlace_) {
            Emit(held_, n);
        } else {
            emitted_ += n;
            lastEmitted_ = out_[emitted_ - 1].toa;
            emittedAny_ = true;
        }
        held_ += n;
    }

    // Writes [chunk, chunk + n) in arrival order after what is written.
    void Write(const Packet* chunk, std::size_t n) {
        if (out_ + emitted_ != chunk) std::copy_n(chunk, n, out_ + emitted_);
        emitted_ += n;
    }

    // The rest of the block is sorted as a whole at the end: everything held is written in
    // its order (the carried packets sorted, older than the chunk), then the chunk as it came.
    void SpillInArrivalOrder(const Packet* chunk, std::size_t n) {
        EmitPending(pending_);
        pending_ = 0;
        whole_ = true;
        Write(chunk, n);
    }

    Packet* out_;
    const bool stream_;
    bool streamed_ = false;
    std::size_t added_ = 0;
    std::size_t emitted_ = 0;
    const Packet* held_ = nullptr;  // the sorted packets of the last round not written yet
    std::size_t pending_ = 0;       // how many
    std::size_t lastCarried_ = 0;
    int shift_ = 0;            // the width of the buckets of the last round's sort
    bool countNext_ = false;   // ScanChunk counts (the last round was sorted by its buckets)
    bool counted_ = false;     // ScanChunk counted the chunk that Add takes
    unsigned next_ = 0;        // the round the next chunk goes to
    std::uint64_t lastEmitted_ = 0;
    bool emittedAny_ = false;
    bool whole_ = false;
    bool inPlace_ = false;     // the pending packets lie at out_ + emitted_
    bool tryInPlace_ = true;   // the last chunk came sorted
};

void SortInPlace(Packet* data, std::size_t n) {
    if (n < 2) return;
    ChunkSorter sorter(data, n);
    for (std::size_t begin = 0, length = 0; begin < n; begin += length) {
        length = std::min(sorter.ChunkLength(), n - begin);
        if (sorter.Whole()) {
            sorter.Skip(length);
            continue;
        }
        if (sorter.TakeSortedInPlace(length)) continue;
        // The copy is made while scanning: the chunk is read from memory once.
        sorter.Add(length, sorter.ScanChunk(data + begin, length));
    }
    sorter.Finish();
}

}  // namespace

void SortPacketsByToa(std::span<Packet> packets) {
    const ScratchLease scratch;
    const RoundLease rounds;
    SortInPlace(packets.data(), packets.size());
}

std::size_t DecodeSortedPackets(const std::byte* first, std::size_t length, std::uint64_t running,
                                std::span<Packet> out) {
    RawPacketConverter::DdToaTot::Metadata ignored;
    return DecodeSortedPackets(first, length, running, ignored, out);
}

std::size_t DecodeSortedPackets(const std::byte* first, std::size_t length, std::uint64_t& running,
                                RawPacketConverter::DdToaTot::Metadata& metadata, std::span<Packet> out) {
    const ScratchLease scratch;
    const RoundLease rounds;
    constexpr std::size_t kBytes = peripherals::timepix3::data_packet::kPacketBytes;
    if (length / kBytes > out.size()) throw std::length_error("Decoded buffer larger than its array");
    ChunkSorter sorter(out.data(), length / kBytes);
    for (std::size_t at = 0, step = 0; at < length; at += step) {
        // Each chunk is decoded straight into the sorter's round, where it is sorted.
        step = std::min(sorter.ChunkLength() * kBytes, length - at);
        const std::size_t n = RawPacketConverter::DdToaTot::Intrinsics::DecodeBuffer(
            first + at, step, running, metadata, RawPacketConverter::DdToaTot::PacketPolicy::Writer{sorter.Slot()});
        if (n > 0) sorter.Add(n, sorter.ScanChunk(sorter.Slot(), n));
    }
    sorter.Finish();
    return sorter.Count();
}

RawPacketConverter::DdToaTot::PacketView ProcessSortedTpx3Packets(
    RawPacketConverter::DdToaTot::Logic<RawPacketConverter::DdToaTot::PacketPolicy>& decoder, const std::byte* first,
    const std::byte* last) {
    using RawPacketConverter::DdToaTot::PacketPolicy;
    return decoder.ProcessTpx3PacketsWith(
        first, last,
        [](const std::byte* at, std::size_t length, std::uint64_t& running,
           RawPacketConverter::DdToaTot::Metadata& metadata, PacketPolicy::Writer write) {
            return DecodeSortedPackets(at, length, running, metadata,
                                       {write.out, length / peripherals::timepix3::data_packet::kPacketBytes});
        });
}

void ToaSorter::PushPacketBlock(PacketView&& block) {
    if (block.count > 0) {
        const std::uint64_t first = block.data()[0].toa;
        if (first >= kWindow) threshold_ = std::max(threshold_, first - kWindow);
    }
    if (block.count == 0 || blocks_.empty()) {
        blocks_.push_back(std::move(block));
        return;
    }

    // The held tail that sorts after the new block's first packet. Equal toas stay in front
    // of the new block's (older blocks first).
    const std::uint64_t newFirst = block.data()[0].toa;
    struct Segment {
        Packet* first;
        Packet* last;
    };
    std::vector<Segment> segments;
    std::uint64_t heldMax = 0;
    bool anyHeld = false;
    for (auto it = blocks_.rbegin(); it != blocks_.rend(); ++it) {
        if (it->count == 0) continue;
        Packet* first = it->data();
        Packet* last = first + it->count;
        if (!anyHeld) {
            heldMax = (last - 1)->toa;
            anyHeld = true;
            if (heldMax <= newFirst) break;  // no overlap: the common case
        }
        Packet* cut = std::upper_bound(first, last, newFirst,
                                       [](std::uint64_t t, const Packet& p) { return t < p.toa; });
        if (cut != last) segments.push_back({cut, last});
        if (cut != first) break;
    }
    if (segments.empty()) {
        blocks_.push_back(std::move(block));
        return;
    }

    // The new block's head that sorts before the held maximum.
    Packet* head = block.data();
    Packet* headEnd = std::lower_bound(head, head + block.count, heldMax,
                                       [](const Packet& p, std::uint64_t t) { return p.toa < t; });
    tail_.clear();
    for (auto s = segments.rbegin(); s != segments.rend(); ++s) tail_.insert(tail_.end(), s->first, s->last);
    merged_.resize(tail_.size() + std::size_t(headEnd - head));
    std::merge(tail_.begin(), tail_.end(), head, headEnd, merged_.begin(), ToaLess);

    // Written back in place: the held tail's slots first, then the new block's head.
    auto from = merged_.begin();
    for (auto s = segments.rbegin(); s != segments.rend(); ++s) {
        std::copy_n(from, s->last - s->first, s->first);
        from += s->last - s->first;
    }
    std::copy(from, merged_.end(), head);
    blocks_.push_back(std::move(block));
}

ToaSorter::Iterator ToaSorter::FindNearestSortableBlock() {
    if (blocks_.size() < 2) return blocks_.end();

    // Release the longest run of oldest blocks whose packets all lie below the threshold;
    // since the held packets form one sorted sequence, that is a count of packets.
    Iterator newest = std::prev(blocks_.end());
    Iterator it = blocks_.begin();
    for (; it != newest; ++it) {
        if (it->count == 0) continue;
        if (it->data()[it->count - 1].toa >= threshold_) break;
    }
    if (blocks_.size() > kMaxHeldBlocks) {
        const auto excess = blocks_.size() - kMaxHeldBlocks;
        if (std::size_t(std::distance(blocks_.begin(), it)) < excess) {
            if (!warnedOverflow_) {
                VEXO_LOG_WARNING("Time of arrival does not advance over {} buffers; releasing the oldest "
                                 "unsorted",
                                 blocks_.size());
                warnedOverflow_ = true;
            }
            it = std::next(blocks_.begin(), std::ptrdiff_t(excess));
        }
    }
    return it == blocks_.begin() ? blocks_.end() : it;
}

ToaSorter::Blocks ToaSorter::SortUpTo(Iterator it) {
    // The held blocks are kept merged, so the blocks before `it` already hold the smallest
    // packets in order: releasing them is a splice.
    Blocks released;
    released.splice(released.end(), blocks_, blocks_.begin(), it);
    return released;
}

ToaSorter::Blocks ToaSorter::ReleaseAll() {
    Blocks released = SortUpTo(blocks_.end());
    threshold_ = 0;
    return released;
}

}  // namespace Tpx3Pipeline

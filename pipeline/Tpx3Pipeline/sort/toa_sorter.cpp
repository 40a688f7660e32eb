#include "Tpx3Pipeline/sort/toa_sorter.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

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
    std::vector<Packet> chunk;  // the chunk sort's copy of its chunk
    std::vector<std::uint32_t> places;  // the chunk sort's place of each packet
};

using ScratchLease = ScratchPool<SortScratch>::Lease;

// Only under a ScratchLease (SortPacketsByToa and DecodeSortedPackets take one).
SortScratch& Scratch() { return ScratchPool<SortScratch>::Current(); }

struct Range {
    std::uint64_t lo, hi;
    bool sorted;
};

Range Scan(const Packet* data, std::size_t n) {
    std::uint64_t lo = data[0].toa, hi = data[0].toa;
    bool sorted = true;
    for (std::size_t i = 1; i < n; ++i) {
        const std::uint64_t t = data[i].toa;
        sorted &= data[i - 1].toa <= t;
        lo = std::min(lo, t);
        hi = std::max(hi, t);
    }
    return {lo, hi, sorted};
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

// A chunk's places are 32-bit; a chunk stays far below that so that it fits the core's cache.
constexpr std::size_t kChunkLimit = std::size_t{1} << 20;

// A block is sorted a chunk at a time: a chunk and its scratch stay in the core's own cache,
// so the block crosses the memory bus once instead of once per radix pass.
constexpr std::size_t kChunk = 16384;
static_assert(kChunk <= kChunkLimit);

// Scan that also copies the packets to `copy`: a chunk about to be sorted is read once.
Range ScanAndCopy(const Packet* data, std::size_t n, Packet* copy) {
    std::uint64_t lo = data[0].toa, hi = data[0].toa, previous = data[0].toa;
    bool sorted = true;
    for (std::size_t i = 0; i < n; ++i) {
        const Packet p = data[i];
        copy[i] = p;
        sorted &= previous <= p.toa;
        previous = p.toa;
        lo = std::min(lo, p.toa);
        hi = std::max(hi, p.toa);
    }
    return {lo, hi, sorted};
}

// Sorts a chunk of at most kChunkLimit packets, stably, from its copy `in` (ScanAndCopy) into
// its place, by one bucket pass: the bucket is (toa - lo) without its lowest bits, chosen so
// that there are one to two buckets per packet. Each packet's place is taken from its
// bucket's cursor in a loop of its own and the records are then moved once, straight from
// the copy: a loop that both takes a cursor and stores through it waits on the store of
// every packet before. Buckets hold about one packet each on the detector's streams, so an
// insertion sort over the whole chunk moves almost nothing; a bucket that a burst filled is
// sorted on its own.
void BucketSortChunk(const Packet* in, std::size_t n, const Range& range, Packet* data) {
    const std::uint64_t span = range.hi - range.lo;
    const int shift = std::max(0, int(std::bit_width(span)) - int(std::bit_width(n)));
    const std::size_t buckets = std::size_t(span >> shift) + 1;
    auto& scratch = Scratch();
    if (scratch.places.size() < n) scratch.places.resize(std::max(n, kChunk));
    scratch.counts.assign(buckets, 0);
    std::uint32_t* const places = scratch.places.data();
    std::uint32_t* const counts = scratch.counts.data();
    const std::uint64_t lo = range.lo;
    for (std::size_t i = 0; i < n; ++i) ++counts[(in[i].toa - lo) >> shift];
    std::uint32_t sum = 0, largest = 0;
    for (std::size_t v = 0; v < buckets; ++v) {
        largest = std::max(largest, counts[v]);
        sum += std::exchange(counts[v], sum);
    }
    for (std::size_t i = 0; i < n; ++i) places[i] = counts[(in[i].toa - lo) >> shift]++;
    for (std::size_t i = 0; i < n; ++i) data[places[i]] = in[i];
    // Each bucket's cursor now holds its end; its packets are in input order.
    if (largest <= kInsertionLimit) {
        InsertionSort(data, data + n);
        return;
    }
    std::uint32_t begin = 0;
    for (std::size_t v = 0; v < buckets; ++v) {
        const std::uint32_t end = counts[v];
        if (end - begin > kInsertionLimit)
            std::stable_sort(data + begin, data + end, ToaLess);
        else if (end - begin > 1)
            InsertionSort(data + begin, data + end);
        begin = end;
    }
}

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

// Merges the sorted run [first, middle) with the sorted run that follows it, where only the
// end of the one and the start of the other overlap. Equal toas keep the first run's first.
void MergeSeam(Packet* first, Packet* middle, Packet* last) {
    if (middle == first || middle == last || !(middle->toa < (middle - 1)->toa)) return;
    Packet* tail = std::upper_bound(first, middle, middle->toa,
                                    [](std::uint64_t t, const Packet& p) { return t < p.toa; });
    Packet* headEnd = std::lower_bound(middle, last, (middle - 1)->toa,
                                       [](const Packet& p, std::uint64_t t) { return p.toa < t; });
    auto& held = Scratch().input;
    held.assign(tail, middle);
    // The write position never passes the head's read position.
    const Packet* a = held.data();
    const Packet* const aEnd = a + held.size();
    const Packet* b = middle;
    Packet* out = tail;
    while (a != aEnd && b != headEnd) *out++ = b->toa < a->toa ? *b++ : *a++;
    while (a != aEnd) *out++ = *a++;
}

// Sorts a block a chunk at a time as its packets arrive: each chunk is scanned, sorted and
// merged with the chunk before it while it is in cache. That needs every chunk to overlap at
// most the one before it; a block with wider disorder (not what the detector sends) is
// sorted as a whole at the end instead.
class ChunkSorter {
public:
    explicit ChunkSorter(Packet* data) : data_(data) {}

    // The next `length` packets, right after those added so far.
    void Add(std::size_t length) {
        if (length == 0) return;
        Packet* const chunk = data_ + n_;
        const std::size_t begin = n_;
        n_ += length;
        if (whole_) return;
        auto& copy = Scratch().chunk;
        if (copy.size() < length) copy.resize(std::max(length, kChunk));
        // The copy is made while scanning unless the chunks come sorted already.
        Range range;
        if (lastSorted_) {
            range = Scan(chunk, length);
            if (!range.sorted) std::copy_n(chunk, length, copy.data());
        } else {
            range = ScanAndCopy(chunk, length, copy.data());
        }
        lastSorted_ = range.sorted;
        if (begin > 0 && range.lo < hiBeforePrevious_) {
            whole_ = true;
            return;
        }
        if (!range.sorted) {
            if (length <= kInsertionLimit || length > kChunkLimit)
                SortRange(chunk, length, range);
            else
                BucketSortChunk(copy.data(), length, range, chunk);
        }
        if (begin > 0) MergeSeam(data_ + previous_, chunk, chunk + length);
        hiBeforePrevious_ = std::max(hiBeforePrevious_, hiPrevious_);
        hiPrevious_ = range.hi;
        previous_ = begin;
    }

    void Finish() {
        if (!whole_) return;
        const Range range = Scan(data_, n_);
        if (n_ > UINT32_MAX && !range.sorted)
            std::stable_sort(data_, data_ + n_, ToaLess);
        else
            SortRange(data_, n_, range);
    }

private:
    Packet* data_;
    std::size_t n_ = 0;
    std::size_t previous_ = 0;           // where the last chunk begins
    std::uint64_t hiBeforePrevious_ = 0;  // highest toa of the chunks before the last one
    std::uint64_t hiPrevious_ = 0;
    bool whole_ = false;
    bool lastSorted_ = false;  // the last chunk needed no sorting
};

void SortInPlace(Packet* data, std::size_t n) {
    if (n < 2) return;
    ChunkSorter sorter(data);
    for (std::size_t begin = 0; begin < n; begin += kChunk) sorter.Add(std::min(kChunk, n - begin));
    sorter.Finish();
}

}  // namespace

void SortPacketsByToa(std::span<Packet> packets) {
    const ScratchLease scratch;
    SortInPlace(packets.data(), packets.size());
}

std::size_t DecodeSortedPackets(const std::byte* first, std::size_t length, std::uint64_t running,
                                std::span<Packet> out) {
    const ScratchLease scratch;
    ChunkSorter sorter(out.data());
    const std::size_t n = RawPacketConverter::DdToaTot::DecodePackets(
        first, length, running, out, kChunk, [&](Packet*, std::size_t count) { sorter.Add(count); });
    sorter.Finish();
    return n;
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

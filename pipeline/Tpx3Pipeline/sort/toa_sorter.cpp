#include "Tpx3Pipeline/sort/toa_sorter.hpp"

#include <algorithm>
#include <bit>
#include <iterator>
#include <utility>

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

// Scratch of the pre-sort, one per pipeline thread: a full block is 10 MB, and fresh pages
// for every block would cost more than the sort.
struct SortScratch {
    std::vector<Packet> packets;
};

constexpr int kDigitBits = 11;
constexpr std::size_t kDigits = std::size_t{1} << kDigitBits;
constexpr int kMaxPasses = 4;

}  // namespace

void SortPacketsByToa(std::span<Packet> packets) {
    const std::size_t n = packets.size();
    if (n < 2) return;
    Packet* const data = packets.data();

    std::uint64_t lo = data[0].toa, hi = data[0].toa;
    bool sorted = true;
    for (std::size_t i = 1; i < n; ++i) {
        const std::uint64_t t = data[i].toa;
        sorted &= data[i - 1].toa <= t;
        lo = std::min(lo, t);
        hi = std::max(hi, t);
    }
    if (sorted) return;
    if (n <= 64) {
        InsertionSort(data, data + n);
        return;
    }

    // Least-significant-digit radix sort of (toa - lo): a block spans a few milliseconds, so
    // two or three passes of 11 bits cover it whatever the order inside. A block whose times
    // lie further apart than 44 bits (only a corrupt stream) takes a comparison sort.
    const int bits = std::bit_width(hi - lo);
    const int passes = (bits + kDigitBits - 1) / kDigitBits;
    if (passes > kMaxPasses) {
        std::stable_sort(data, data + n, ToaLess);
        return;
    }
    std::uint32_t counts[kMaxPasses][kDigits] = {};
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t key = data[i].toa - lo;
        for (int p = 0; p < passes; ++p) ++counts[p][(key >> (p * kDigitBits)) & (kDigits - 1)];
    }

    thread_local SortScratch scratch;
    scratch.packets.resize(n);
    Packet* from = data;
    Packet* to = scratch.packets.data();
    for (int p = 0; p < passes; ++p) {
        std::uint32_t* c = counts[p];
        // A digit that all packets share moves nothing.
        if (c[((data[0].toa - lo) >> (p * kDigitBits)) & (kDigits - 1)] == n) continue;
        std::uint32_t sum = 0;
        for (std::size_t d = 0; d < kDigits; ++d) sum += std::exchange(c[d], sum);
        const int shift = p * kDigitBits;
        for (std::size_t i = 0; i < n; ++i) to[c[((from[i].toa - lo) >> shift) & (kDigits - 1)]++] = from[i];
        std::swap(from, to);
    }
    if (from != data) std::copy(from, from + n, data);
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

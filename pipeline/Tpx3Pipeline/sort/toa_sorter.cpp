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
    std::vector<std::uint32_t> counts;
};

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

    // One stable bucket pass on the high bits of (toa - lo), then insertion within each
    // bucket. On nearly sorted input the scatter writes advance almost sequentially and the
    // buckets hold a handful of packets each.
    const std::size_t bucketCount = std::clamp<std::size_t>(std::bit_ceil(n / 4), 256, std::size_t{1} << 20);
    const std::uint64_t span = hi - lo;
    int shift = 0;
    while ((span >> shift) >= bucketCount) ++shift;

    thread_local SortScratch scratch;
    scratch.packets.resize(n);
    scratch.counts.assign(bucketCount + 1, 0);
    std::uint32_t* const counts = scratch.counts.data();
    for (std::size_t i = 0; i < n; ++i) ++counts[((data[i].toa - lo) >> shift) + 1];
    for (std::size_t b = 1; b <= bucketCount; ++b) counts[b] += counts[b - 1];
    // counts[b] is now the start of bucket b; the scatter moves it to the start of b + 1.
    Packet* const tmp = scratch.packets.data();
    for (std::size_t i = 0; i < n; ++i) tmp[counts[(data[i].toa - lo) >> shift]++] = data[i];

    std::size_t begin = 0;
    for (std::size_t b = 0; b < bucketCount; ++b) {
        const std::size_t end = counts[b];
        if (end - begin > 48) {
            std::copy(tmp + begin, tmp + end, data + begin);
            std::stable_sort(data + begin, data + end, ToaLess);
        } else if (end > begin) {
            // Copy with insertion: each packet is placed among those already copied.
            data[begin] = tmp[begin];
            for (std::size_t i = begin + 1; i < end; ++i) {
                const Packet x = tmp[i];
                std::size_t j = i;
                while (j > begin && x.toa < data[j - 1].toa) {
                    data[j] = data[j - 1];
                    --j;
                }
                data[j] = x;
            }
        }
        begin = end;
    }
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

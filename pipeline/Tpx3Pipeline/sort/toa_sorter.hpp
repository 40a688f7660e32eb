// Time ordering of the decoded blocks of a shutter.
//
// Each block arrives sorted by toa (the parallel pre-sort). The sorter merges it into the
// blocks it holds, so that the packets of all held blocks, read in block order, are always
// one sorted sequence; only the part where the new block overlaps the held tail is touched,
// which is small because the detector's disorder is short compared with a buffer.
//
// A block may leave only when nothing that arrives later can sort before its packets. The
// ToA extension places a data packet at most 0x8000 coarse ticks below the running time
// (the time of the packet before it), and time packets never move it back. Once a block
// whose first (smallest) toa is `a` has arrived, the running time is at least `a`, so the
// next packet is not below a - kWindow. The sorter keeps the highest such threshold seen and
// releases the oldest blocks whose packets all lie below it: everything released is then
// in order with everything released before and after, as long as the stream's own disorder
// stays within the extension window (beyond it, times cannot be extended correctly either).
//
// Released blocks keep their packet counts, shutter start, TDC lists and last flag; their
// packets are the next part of the sorted sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <span>
#include <vector>

#include "Tpx3Pipeline/RawPacketConverter/dd_toa_tot.hpp"

namespace Tpx3Pipeline {

// Sorts one block by toa, ascending, in place. Fast on the nearly sorted blocks the detector
// sends (cache-sized chunks, each sorted by one bucket pass together with the part of the one
// before that it overlaps, and written back once), correct on any input. Equal toas keep
// their order.
void SortPacketsByToa(std::span<RawPacketConverter::DdToaTot::Packet> packets);

// Decodes a buffer prepared by the decoder (Logic::PrepareTpx3Packets, which returned
// `running`) into `out`, sorted as SortPacketsByToa sorts: each chunk is decoded into a
// scratch that stays in cache and sorted there, and only the sorted packets are written to
// `out`. Returns the number of packets written; throws std::length_error, before writing
// anything, when the buffer could hold more packets than `out`.
std::size_t DecodeSortedPackets(const std::byte* first, std::size_t length, std::uint64_t running,
                                std::span<RawPacketConverter::DdToaTot::Packet> out);

// The same as the decoder's own pass over a buffer: from `running`, left where the buffer
// ends (also when a packet fails), with the buffer's TDC times added to `metadata`.
std::size_t DecodeSortedPackets(const std::byte* first, std::size_t length, std::uint64_t& running,
                                RawPacketConverter::DdToaTot::Metadata& metadata,
                                std::span<RawPacketConverter::DdToaTot::Packet> out);

// decoder.ProcessTpx3Packets(first, last) with the packets sorted as SortPacketsByToa sorts
// them, in one pass: each chunk is sorted while in cache (DecodeSortedPackets).
RawPacketConverter::DdToaTot::PacketView ProcessSortedTpx3Packets(
    RawPacketConverter::DdToaTot::Logic<RawPacketConverter::DdToaTot::PacketPolicy>& decoder, const std::byte* first,
    const std::byte* last);

class ToaSorter {
public:
    using PacketView = RawPacketConverter::DdToaTot::PacketView;
    using Blocks = std::list<PacketView>;
    using Iterator = Blocks::iterator;

    // The extension window below the running time in record units: 0x8000 coarse ticks,
    // and the fine ToA of the packet that set the running time.
    static constexpr std::uint64_t kWindow = (std::uint64_t{0x8000} << 4) + 0xF;
    // Memory bound when time stops advancing (a stream that never satisfies the threshold):
    // beyond this many held blocks the oldest are released anyway.
    static constexpr std::size_t kMaxHeldBlocks = 16;

    // Takes a block whose packets are sorted by toa and merges it into the held sequence.
    void PushPacketBlock(PacketView&& block);

    // The first block that has to stay; every block before it may be released. End when
    // none may be released. The newest block always stays.
    Iterator FindNearestSortableBlock();

    Iterator GetLastBlockEnd() { return blocks_.end(); }

    // Removes the blocks before `it` and returns them, oldest first, in time order.
    Blocks SortUpTo(Iterator it);

    // Ends the shutter: the next block starts a new time line (its times are extended from
    // its own shutter start), so nothing of the old one may wait for it.
    Blocks ReleaseAll();

    std::size_t BlockCount() const { return blocks_.size(); }
    std::size_t PacketCount() const {
        std::size_t n = 0;
        for (const auto& b : blocks_) n += b.count;
        return n;
    }
    std::uint64_t Threshold() const { return threshold_; }

private:
    Blocks blocks_;
    std::uint64_t threshold_ = 0;  // no packet pushed from now on is below it
    std::vector<RawPacketConverter::DdToaTot::Packet> tail_, merged_;
    bool warnedOverflow_ = false;
};

}  // namespace Tpx3Pipeline

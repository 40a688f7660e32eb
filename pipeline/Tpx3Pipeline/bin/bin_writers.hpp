// Bin writers: cut the time-sorted blocks of a line scan into bins of equal duration, each
// line starting at its shutter start.
#pragma once

#include <algorithm>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "Tpx3Pipeline/RawPacketConverter/dd_toa_tot.hpp"
#include "Tpx3Pipeline/bin/binned_data.hpp"
#include "Tpx3Pipeline/bin/scan_parameters.hpp"
#include "Tpx3Pipeline/parallel/scratch_pool.hpp"
#include "vexo_base/named_type.hpp"

namespace Tpx3Pipeline::Binning {

using RawPacketConverter::DdToaTot::Packet;
using RawPacketConverter::DdToaTot::PacketView;

// In a block sorted by toa, whose packet `first` lies in [start, start + width): the first
// packet from there on that does not (or `last`), by galloping from `first` (a short run
// costs a few reads) and then bisecting, instead of reading every packet of the run.
inline const Packet* SortedRunEnd(const Packet* first, const Packet* last, std::uint64_t start, std::uint64_t width) {
    const auto inside = [=](const Packet& p) { return p.toa - start < width; };
    std::size_t below = 0, step = 1;  // first + below is inside
    const auto size = std::size_t(last - first);
    while (step < size - below && inside(first[below + step])) {
        below += step;
        step *= 2;
    }
    const Packet* bound = first + std::min(size, below + step);
    return std::partition_point(first + below + 1, bound, inside);
}

// The end of the run of packets from `first` on that lie in [start, start + width): searched
// for in a sorted block, read packet by packet in any other.
inline const Packet* RunEnd(const Packet* first, const Packet* last, std::uint64_t start, std::uint64_t width,
                            bool sortedBlock) {
    if (sortedBlock) return SortedRunEnd(first, last, start, width);
    const Packet* p = first;
    while (p != last && p->toa - start < width) ++p;
    return p;
}

struct CountSumsModePhantom {};
struct ItotSumsModePhantom {};
struct BinnedPacketsModePhantom {};

template <typename Tagged>
class BinWriter;

// The writer state lasts from one batch to the next: a line's bins can close in a later
// batch than the one its packets came in.
template <typename C, typename Phantom>
class BinWriter<vexo::NamedType<C, Phantom>> {
public:
    using Container = C;

    explicit BinWriter(const ScanParameters& parameters) : scanParameters(parameters) {
        ValidateScanParameters(parameters);
    }
    virtual ~BinWriter() = default;

    virtual void ProcessPacket(const Packet& packet) = 0;
    // A run of packets of the current bin; writers override it to skip the per-packet call.
    virtual void ProcessPackets(std::span<const Packet> packets) {
        for (const Packet& p : packets) ProcessPacket(p);
    }
    // Processes the packets from `first` on while they lie in [binStart, binStart + width)
    // and returns the first one that does not (or `last`). binStart + width does not pass
    // the end of time.
    virtual const Packet* ProcessRun(const Packet* first, const Packet* last, std::uint64_t binStart,
                                     std::uint64_t width) {
        const Packet* run = RunEnd(first, last, binStart, width, sortedBlocks_);
        ProcessPackets(std::span<const Packet>(first, run));
        return run;
    }
    virtual void AppendFinishedBin(C& out) = 0;
    virtual void ResetCurrentBin() = 0;
    // Room for what `packets` more packets can add to `out`, so that it grows only once.
    virtual void ReserveOutput(C& out, std::size_t packets) {}
    // An empty container for the next output.
    virtual C NewOutput() { return C{}; }

    // Bins closed by these blocks (oldest first), in order. `sortedBlocks`: each block is
    // sorted by toa (as the sorter releases them), so a bin's run of packets is searched for
    // rather than read packet by packet where the writer needs only its length.
    C ProduceBins(const std::list<PacketView>& blocks, bool sortedBlocks = false) {
        sortedBlocks_ = sortedBlocks;
        C out = NewOutput();
        std::size_t packets = 0;
        for (const PacketView& block : blocks) packets += block.count;
        if (packets > 0) ReserveOutput(out, packets);
        DirectSink sink{*this, out};
        for (const PacketView& block : blocks) WalkBlock(block, sink);
        return out;
    }

    const ScanParameters& GetScanParameters() const { return scanParameters; }

protected:
    std::uint64_t binStart = 0;
    std::uint64_t binEnd = 0;  // never past the end of time (UINT64_MAX)
    std::uint64_t lineStart = 0;
    std::uint32_t binsLeft = 0;  // bins of the line not emitted yet
    bool lineFinished = false;
    bool haveLine = false;  // a line is open: not before the first block nor after a last one
    bool sortedBlocks_ = false;  // of the batch ProduceBins goes through
    ScanParameters scanParameters;

    // Goes through a block as the bins see it, telling `sink` what happens in order:
    // Run(first, last, binStart, width) for the packets from `first` on that lie in the
    // current bin (it returns the first that does not), Close() when the current bin is
    // complete, Reset() when it is dropped for a new line. The writer's line and bin state
    // moves on here; the sink keeps the bin's contents.
    template <typename Sink>
    void WalkBlock(const PacketView& block, Sink& sink) {
        // After a last block the next one begins a new line even where the two shutter
        // starts look alike (empty lines carry none).
        if (!haveLine || block.shutterStart != lineStart) {
            BeginLine(block.shutterStart);
            sink.Reset();
        }
        const Packet* p = block.begin();
        const Packet* const end = block.end();
        while (p != end && !lineFinished) {
            const std::uint64_t toa = p->toa;
            if (toa < binStart) {
                // Before the line (the decoder places packets up to 0x8000 ticks below the
                // shutter start), or older than the current bin (only when the stream's
                // disorder exceeded the sorting window): an emitted bin is never reopened.
                ++p;
            } else if (toa < binEnd) {
                // The run of packets inside the current bin: one comparison each. As binEnd
                // never passes the end of time, `toa - binStart < binEnd - binStart` also
                // refuses any toa below binStart, however wide the bin.
                p = sink.Run(p, end, binStart, binEnd - binStart);
            } else {
                CloseBin(sink);
            }
        }
        if (block.isLast) {
            while (!lineFinished) CloseBin(sink);
            haveLine = false;
        }
    }

private:
    // Processes the bins in place, as they are found.
    struct DirectSink {
        BinWriter& writer;
        C& out;
        const Packet* Run(const Packet* first, const Packet* last, std::uint64_t start, std::uint64_t width) {
            return writer.ProcessRun(first, last, start, width);
        }
        void Close() {
            writer.AppendFinishedBin(out);
            writer.ResetCurrentBin();
        }
        void Reset() { writer.ResetCurrentBin(); }
    };

    static constexpr std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) noexcept {
        return a > UINT64_MAX - b ? UINT64_MAX : a + b;
    }

    void BeginLine(std::uint64_t shutterStart) {
        // Bins of the previous line not emitted yet are dropped (the sink's Reset).
        haveLine = true;
        lineStart = binStart = shutterStart;
        // A bin that would pass the end of time ends there, and the bins beyond it are empty:
        // a line always has its binsPerLine bins, counted rather than measured, so that no
        // bin end wraps around to a time before its start.
        binEnd = SaturatingAdd(binStart, scanParameters.binWidth);
        binsLeft = scanParameters.binsPerLine;
        lineFinished = false;
    }

    template <typename Sink>
    void CloseBin(Sink& sink) {
        sink.Close();
        binStart = binEnd;
        binEnd = SaturatingAdd(binStart, scanParameters.binWidth);
        if (--binsLeft == 0) lineFinished = true;
    }
};

class BinWriterCountSums final : public BinWriter<vexo::NamedType<std::vector<std::uint64_t>, CountSumsModePhantom>> {
public:
    using BinWriter::BinWriter;
    void ProcessPacket(const Packet&) override { ++currentCount; }
    void ProcessPackets(std::span<const Packet> packets) override { currentCount += packets.size(); }
    void AppendFinishedBin(std::vector<std::uint64_t>& out) override { out.push_back(currentCount); }
    void ResetCurrentBin() override { currentCount = 0; }

private:
    std::uint64_t currentCount = 0;
};

class BinWriterItotSums final : public BinWriter<vexo::NamedType<std::vector<std::uint64_t>, ItotSumsModePhantom>> {
public:
    using BinWriter::BinWriter;
    void ProcessPacket(const Packet& p) override { currentItot += p.tot; }
    void ProcessPackets(std::span<const Packet> packets) override {
        std::uint64_t sum = 0;
        for (const Packet& p : packets) sum += p.tot;
        currentItot += sum;
    }
    void AppendFinishedBin(std::vector<std::uint64_t>& out) override { out.push_back(currentItot); }
    void ResetCurrentBin() override { currentItot = 0; }

private:
    std::uint64_t currentItot = 0;
};

class BinWriterPackets final : public BinWriter<vexo::NamedType<BinnedData, BinnedPacketsModePhantom>> {
public:
    // Per-pixel totals of the current bin: a dense table indexed by the 16-bit pixel address
    // and the addresses in first-hit order. A packet costs one table update and one store,
    // without a branch on whether its pixel is new; a closed bin is written out by walking
    // the first-hit list, which also clears the table.
    class BinData {
    public:
        BinData()
            : values_(std::make_unique<PacketValue[]>(kAddresses)), order_(kAddresses + 1) {}

        void Assign(const Packet& p) {
            const std::uint32_t address = p.address;
            if (address >= kAddresses) {
                AddWide(address, PacketValue{1, p.tot});
                return;
            }
            PacketValue& v = values_[address];
            // Always room: a bin holds each 16-bit address at most once.
            order_[size_] = address;
            size_ += v.count == 0 ? 1 : 0;
            v.count += 1;
            v.itot += p.tot;
        }

        // Assign for the packets from `first` on while they lie in [binStart, binStart +
        // width); returns the first one that does not. Adds their ToT to `itot`.
        const Packet* AssignWhile(const Packet* first, const Packet* last, std::uint64_t binStart,
                                  std::uint64_t width, std::uint64_t& itot) {
            return AssignRun(first, last, itot, [=](const Packet* p) { return p->toa - binStart < width; });
        }

        // Assign for every packet of [first, last), known to lie in the bin.
        void AssignAll(const Packet* first, const Packet* last, std::uint64_t& itot) {
            AssignRun(first, last, itot, [](const Packet*) { return true; });
        }

        std::size_t Size() const { return size_; }

        // Appends the bin's records, in first-hit order, and empties the bin.
        void MoveTo(BinnedRecords& out) {
            const std::size_t at = out.size();
            if (out.capacity() - at < size_) out.reserve(std::max(2 * out.capacity(), at + size_));
            out.resize(at + size_);
            MoveTo(out.data() + at);
        }

        // The same into Size() records from `records` on.
        void MoveTo(binned_dd_toa_tot_struct* const records) {
            PacketValue* const values = values_.get();
            const std::uint32_t* const order = order_.data();
            for (std::size_t i = 0; i < size_; ++i) {
                if (i + kTableLookAhead < size_) Prefetch(order[i + kTableLookAhead]);
                const std::uint32_t address = order[i];
                PacketValue v;
                if (address < kAddresses) [[likely]] {
                    v = values[address];
                    values[address] = PacketValue{};
                } else {
                    v = Wide(address);
                }
                records[i] = binned_dd_toa_tot_struct{address, v.count, v.itot};
            }
            size_ = 0;
            wide_.clear();
        }

        void Clear() noexcept {
            for (std::size_t i = 0; i < size_; ++i)
                if (order_[i] < kAddresses) values_[order_[i]] = PacketValue{};
            size_ = 0;
            wide_.clear();
        }

        // Adds the totals of `later`, the packets of the same bin that came after this
        // table's, as if they had been assigned here one by one: the pixels new to this table
        // follow in their first-hit order. Empties `later`. Costs one update per pixel of
        // `later` rather than one per packet.
        void Absorb(BinData& later) {
            PacketValue* const values = values_.get();
            PacketValue* const from = later.values_.get();
            std::uint32_t* order = order_.data();
            for (std::size_t i = 0; i < later.size_; ++i) {
                const std::uint32_t address = later.order_[i];
                if (address >= kAddresses) [[unlikely]] {
                    AddWide(address, later.Wide(address));
                    order = order_.data();
                    continue;
                }
                const PacketValue add = from[address];
                from[address] = PacketValue{};
                PacketValue& v = values[address];
                order[size_] = address;
                size_ += v.count == 0 ? 1 : 0;
                v.count += add.count;
                v.itot += add.itot;
            }
            later.size_ = 0;
            later.wide_.clear();
        }

    private:
        static constexpr std::uint32_t kAddresses = 1u << 16;
        static constexpr std::ptrdiff_t kTableLookAhead = 16;

        // Asks for the table entry of `address` (any entry for a wide one).
        void Prefetch(std::uint32_t address) const {
            __builtin_prefetch(&values_[address & (kAddresses - 1)], 1, 3);
        }

        template <typename Within>
        const Packet* AssignRun(const Packet* first, const Packet* last, std::uint64_t& itot, Within within) {
            PacketValue* const values = values_.get();
            std::uint32_t* order = order_.data();
            std::size_t size = size_;
            std::uint64_t sum = 0;
            const Packet* p = first;
            for (; p != last && within(p); ++p) {
                __builtin_prefetch(p + 64, 0, 0);
                // The table entry a few packets ahead: the table is larger than the core's
                // cache, so most entries come from further away.
                if (last - p > kTableLookAhead) Prefetch(p[kTableLookAhead].address);
                const std::uint32_t address = p->address;
                sum += p->tot;
                if (address >= kAddresses) [[unlikely]] {
                    size_ = size;
                    AddWide(address, PacketValue{1, p->tot});
                    size = size_;
                    order = order_.data();
                    continue;
                }
                PacketValue& v = values[address];
                order[size] = address;
                size += v.count == 0 ? 1 : 0;
                v.count += 1;
                v.itot += p->tot;
            }
            size_ = size;
            itot += sum;
            return p;
        }

        // Decoded addresses have 16 bits; anything wider is kept aside and found by a scan.
        void AddWide(std::uint32_t address, PacketValue add) {
            for (auto& [a, v] : wide_) {
                if (a == address) {
                    v.count += add.count;
                    v.itot += add.itot;
                    return;
                }
            }
            wide_.push_back({address, add});
            order_[size_++] = address;
            // Keep room for every 16-bit address after the wide ones.
            if (order_.size() < size_ + kAddresses + 1) order_.resize(size_ + kAddresses + 1);
        }

        PacketValue Wide(std::uint32_t address) const {
            for (const auto& [a, v] : wide_)
                if (a == address) return v;
            return PacketValue{};
        }

        std::unique_ptr<PacketValue[]> values_;  // zero where the bin has no hit
        std::vector<std::uint32_t> order_;       // addresses in first-hit order, size_ of them
        std::size_t size_ = 0;
        std::vector<std::pair<std::uint32_t, PacketValue>> wide_;
    };

    using BinWriter::BinWriter;
    void ProcessPacket(const Packet& p) override {
        ++currentCount;
        currentItot += p.tot;
        binData.Assign(p);
    }
    // One pass over the bin's packets, without a call or a branch per packet.
    const Packet* ProcessRun(const Packet* first, const Packet* last, std::uint64_t binStart,
                             std::uint64_t width) override {
        const Packet* p = binData.AssignWhile(first, last, binStart, width, currentItot);
        currentCount += std::uint64_t(p - first);
        return p;
    }
    void AppendFinishedBin(BinnedData& out) override;
    // A closed bin has at most one record per packet, the open bin's carried ones included.
    void ReserveOutput(BinnedData& out, std::size_t packets) override {
        out.records.reserve(out.records.size() + packets + binData.Size());
    }

    // What the walk over one batch found: each bin's packets as runs of the batch's blocks,
    // bins in order. The last bin is the one still open after the batch; the first goes on
    // with the bin that the batch before left open, unless the walk dropped that one for a
    // new line. The bins in between (interior) depend on nothing else, and the batch's parts
    // of the first and the last bin only on their own packets, so the binned-packets pipeline
    // fills all three for several batches at once, each on any thread (FillParts). In batch
    // order only the walk (PlanBins) and the hand-over of the open bin (HandOver) run, which
    // read no packets; the output is put together on any thread again (Assemble).
    struct Plan {
        struct Segment {
            const Packet* first;
            const Packet* last;
        };
        struct Bin {
            std::size_t firstRun, endRun;
            std::size_t packets;
        };
        std::vector<Segment> runs;
        std::vector<Bin> bins{Bin{0, 0, 0}};
        bool continuesOpenBin = true;
        // Each block's packets are in toa order: a run's end is searched for rather than
        // found by reading every packet (which the walk, serial in the pipeline, would do at
        // memory speed for every packet of the scan).
        bool sortedBlocks = false;

        std::size_t ClosedBins() const { return bins.size() - 1; }
        // The interior bins: closed, and not going on from the batch before.
        std::size_t FirstInterior() const { return continuesOpenBin ? 1 : 0; }

        // The walk's sink.
        const Packet* Run(const Packet* first, const Packet* last, std::uint64_t start, std::uint64_t width) {
            const Packet* p = RunEnd(first, last, start, width, sortedBlocks);
            runs.push_back({first, p});
            bins.back().endRun = runs.size();
            bins.back().packets += std::size_t(p - first);
            return p;
        }
        void Close() { bins.push_back(Bin{runs.size(), runs.size(), 0}); }
        void Reset() {
            runs.resize(bins.back().firstRun);
            bins.back() = Bin{runs.size(), runs.size(), 0};
            if (bins.size() == 1) continuesOpenBin = false;
        }
    };

    // One batch's packets of one bin, in a table of their own from the process's pool
    // (none when the part is empty), with their hit count and ToT sum.
    struct BinPart {
        ScratchPool<BinData>::Loan table;
        std::uint64_t count = 0;
        std::uint64_t itot = 0;
    };

    // What the stages after the walk make of one batch.
    struct Filled {
        BinnedData interior;  // the interior bins, closed (its storage from NewOutput)
        BinPart head;         // the batch's packets when all of them go on with the open bin
        BinPart tail;         // the part of the bin left open, unless that is the first one
        // From HandOver, when the batch closes the bin it went on with: that bin as the
        // batches before left it (the batch's own packets of it still to be added).
        std::optional<BinPart> closing;
    };

    // The walk, in batch order: moves the line and bin state on like ProduceBins.
    // `sortedBlocks`: each block is sorted by toa (as the sorter releases them); the plan is
    // then the same without reading every packet.
    Plan PlanBins(const std::list<PacketView>& blocks, bool sortedBlocks = false);
    // Fills a plan's interior bins and edge parts into `filled`, on the calling thread; any
    // number of plans at once.
    static void FillParts(const Plan& plan, Filled& filled);
    // In batch order, after FillParts: takes the batch's edge parts into the writer's open
    // bin, as ProduceBins would have moved it on, and hands over the bin the batch closes.
    void HandOver(const Plan& plan, Filled& filled);
    // After HandOver, on any thread: the batch's output, as ProduceBins makes it. Takes back
    // the storage of what it does not hand on. The plan's blocks must live until it returns.
    BinnedData Assemble(const Plan& plan, Filled&& filled);

    // Outputs are megabytes of records each; a delivered output's storage comes back here
    // and is reused, so that each batch does not fault in fresh pages. Called from the
    // delivering thread while the binning runs.
    BinnedData NewOutput() override;
    void Recycle(BinnedData&& delivered);
    void ResetCurrentBin() override {
        currentCount = 0;
        currentItot = 0;
        binData.Clear();
    }

private:
    static constexpr std::size_t kSpareOutputs = 4;
    // The most records a bin can have, one per 16-bit address (wider ones come only from
    // elsewhere than the decoder, and take the other way).
    static constexpr std::size_t kRoomForClosingBin = std::size_t{1} << 16;

    std::uint64_t currentCount = 0;
    std::uint64_t currentItot = 0;
    // The open bin's table, from the process's pool like the fill's tables: a writer lives
    // for one acquisition, and a table of its own would fault its 768 kB in again each time.
    ScratchPool<BinData>::Loan binDataLoan_ = ScratchPool<BinData>::Borrow();
    BinData& binData = *binDataLoan_;
    std::mutex spareMutex_;  // guards spare_
    std::vector<BinnedData> spare_;

};

}  // namespace Tpx3Pipeline::Binning

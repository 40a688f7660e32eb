// Bin writers: cut the time-sorted blocks of a line scan into bins of equal duration, each
// line starting at its shutter start.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "Tpx3Pipeline/RawPacketConverter/dd_toa_tot.hpp"
#include "Tpx3Pipeline/bin/binned_data.hpp"
#include "Tpx3Pipeline/bin/scan_parameters.hpp"
#include "vexo_pipeline/named_type.hpp"

namespace Tpx3Pipeline::Binning {

using RawPacketConverter::DdToaTot::Packet;
using RawPacketConverter::DdToaTot::PacketView;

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
        lineWidth = parameters.binWidth * parameters.binsPerLine;
    }
    virtual ~BinWriter() = default;

    virtual void ProcessPacket(const Packet& packet) = 0;
    // A run of packets of the current bin; writers override it to skip the per-packet call.
    virtual void ProcessPackets(std::span<const Packet> packets) {
        for (const Packet& p : packets) ProcessPacket(p);
    }
    virtual void AppendFinishedBin(C& out) = 0;
    virtual void ResetCurrentBin() = 0;
    // Room for what `packets` more packets can add to `out`, so that it grows only once.
    virtual void ReserveOutput(C& out, std::size_t packets) {}
    // An empty container for the next output.
    virtual C NewOutput() { return C{}; }

    // Bins closed by these blocks (oldest first), in order.
    C ProduceBins(const std::list<PacketView>& blocks) {
        C out = NewOutput();
        std::size_t packets = 0;
        for (const PacketView& block : blocks) packets += block.count;
        if (packets > 0) ReserveOutput(out, packets);
        for (const PacketView& block : blocks) ProduceBlock(block, out);
        return out;
    }

    const ScanParameters& GetScanParameters() const { return scanParameters; }

protected:
    std::uint64_t binStart = 0;
    std::uint64_t binEnd = 0;
    std::uint64_t lineStart = 0;
    std::uint64_t lineEnd = 0;
    bool lineFinished = false;
    bool haveLine = false;
    ScanParameters scanParameters;
    std::uint64_t lineWidth = 0;

private:
    void BeginLine(std::uint64_t shutterStart) {
        // Bins of the previous line not emitted yet are dropped.
        haveLine = true;
        lineStart = binStart = shutterStart;
        binEnd = binStart + scanParameters.binWidth;
        // A line that would pass the end of time ends there.
        lineEnd = shutterStart + lineWidth < shutterStart ? UINT64_MAX : shutterStart + lineWidth;
        lineFinished = false;
        ResetCurrentBin();
    }

    void CloseBin(C& out) {
        AppendFinishedBin(out);
        ResetCurrentBin();
        binStart = binEnd;
        binEnd = binStart + scanParameters.binWidth;
        if (binStart >= lineEnd || binEnd < binStart) lineFinished = true;
    }

    void ProduceBlock(const PacketView& block, C& out) {
        if (!haveLine || block.shutterStart != lineStart) BeginLine(block.shutterStart);
        const Packet* p = block.begin();
        const Packet* const end = block.end();
        const std::uint64_t width = scanParameters.binWidth;
        while (p != end && !lineFinished) {
            const std::uint64_t toa = p->toa;
            if (toa - binStart < width) {
                // The run of packets inside the current bin: one comparison each.
                const Packet* run = p + 1;
                while (run != end && run->toa - binStart < width) ++run;
                ProcessPackets(std::span<const Packet>(p, run));
                p = run;
            } else if (toa >= binEnd) {
                CloseBin(out);
            } else {
                // Before the line, or older than the current bin (only when the stream's
                // disorder exceeded the sorting window): an emitted bin is never reopened.
                ++p;
            }
        }
        if (block.isLast && !lineFinished) {
            while (!lineFinished) CloseBin(out);
        }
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
    // Per-pixel totals of the current bin. A dense table indexed by the 16-bit pixel address
    // points into one array of records in first-hit order, so a closed bin is appended with
    // one bulk copy and the table is cleared through the records it points to.
    class BinData {
    public:
        BinData() : slots_(std::make_unique<std::uint32_t[]>(kAddresses)) { entries_.reserve(kAddresses); }

        void Assign(const Packet& p) {
            const std::uint32_t address = p.address;
            if (address >= kAddresses) {
                AssignWide(p);
                return;
            }
            std::uint32_t& slot = slots_[address];
            if (slot == 0) {
                entries_.push_back(binned_dd_toa_tot_struct{address, 1, p.tot});
                slot = std::uint32_t(entries_.size());
            } else {
                binned_dd_toa_tot_struct& e = entries_[slot - 1];
                e.count += 1;
                e.itot += p.tot;
            }
        }

        const std::vector<binned_dd_toa_tot_struct>& Entries() const { return entries_; }
        std::size_t Size() const { return entries_.size(); }

        void Clear() {
            for (const auto& e : entries_)
                if (e.address < kAddresses) slots_[e.address] = 0;
            entries_.clear();
        }

    private:
        static constexpr std::uint32_t kAddresses = 1u << 16;

        // Decoded addresses have 16 bits; anything wider is found by a scan.
        void AssignWide(const Packet& p) {
            for (auto& e : entries_) {
                if (e.address == p.address) {
                    e.count += 1;
                    e.itot += p.tot;
                    return;
                }
            }
            entries_.push_back(binned_dd_toa_tot_struct{p.address, 1, p.tot});
        }

        std::unique_ptr<std::uint32_t[]> slots_;  // entry index + 1, 0 when not hit
        std::vector<binned_dd_toa_tot_struct> entries_;
    };

    using BinWriter::BinWriter;
    void ProcessPacket(const Packet& p) override {
        ++currentCount;
        currentItot += p.tot;
        binData.Assign(p);
    }
    void ProcessPackets(std::span<const Packet> packets) override {
        std::uint64_t sum = 0;
        for (const Packet& p : packets) {
            sum += p.tot;
            binData.Assign(p);
        }
        currentCount += packets.size();
        currentItot += sum;
    }
    void AppendFinishedBin(BinnedData& out) override;
    // A closed bin has at most one record per packet, the open bin's carried ones included.
    void ReserveOutput(BinnedData& out, std::size_t packets) override {
        out.records.reserve(packets + binData.Size());
    }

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

    std::uint64_t currentCount = 0;
    std::uint64_t currentItot = 0;
    BinData binData;
    std::mutex spareMutex_;  // guards spare_
    std::vector<BinnedData> spare_;
};

}  // namespace Tpx3Pipeline::Binning

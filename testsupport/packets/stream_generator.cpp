#include "stream_generator.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "packet_encoders.hpp"

namespace vexo_test {

namespace {

// splitmix64: fixed, portable output for a seed (the standard distributions are not).
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t Next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // [0, bound)
    std::uint64_t Below(std::uint64_t bound) { return bound == 0 ? 0 : Next() % bound; }
    // (0, 1]
    double Unit() { return (static_cast<double>(Next() >> 11) + 1.0) / 9007199254740992.0; }
    // Exponential gap with the given mean, in whole ticks.
    std::uint64_t Gap(double mean) { return static_cast<std::uint64_t>(-std::log(Unit()) * mean); }

private:
    std::uint64_t state_;
};

}  // namespace

std::vector<std::size_t> CutIntoBuffers(std::size_t length, std::size_t fullBufferBytes) {
    if (fullBufferBytes == 0) throw std::invalid_argument("full buffer size must not be 0");
    std::vector<std::size_t> sizes(length / fullBufferBytes, fullBufferBytes);
    sizes.push_back(length % fullBufferBytes);
    return sizes;
}

std::vector<std::byte> GeneratedShutter::BufferBytes(std::size_t i) const {
    std::size_t offset = 0;
    for (std::size_t k = 0; k < i; ++k) offset += bufferSizes.at(k);
    const auto first = stream.begin() + static_cast<std::ptrdiff_t>(offset);
    return {first, first + static_cast<std::ptrdiff_t>(bufferSizes.at(i))};
}

std::vector<DataBuffer> GeneratedShutter::MakeBuffers() const {
    std::vector<DataBuffer> buffers;
    std::size_t offset = 0;
    for (std::size_t size : bufferSizes) {
        buffers.push_back(MakeBuffer(std::span<const std::byte>(stream).subspan(offset, size)));
        offset += size;
    }
    return buffers;
}

GeneratedShutter GenerateShutter(const StreamOptions& o) {
    if (o.maxDisorderTicks >= 0x1000)
        throw std::invalid_argument("disorder beyond 0x1000 ticks cannot be extended reliably");
    if (o.hitsPerTick <= 0) throw std::invalid_argument("hitsPerTick must be positive");
    // The device's time packets carry 32 bits: the decoder's times start from there.
    if (o.shutterStartTicks >= (std::uint64_t{1} << 32))
        throw std::invalid_argument("the shutter must start below 2^32 ticks");
    Random random(o.seed);
    GeneratedShutter g;
    g.shutterStart = (o.shutterStartTicks & 0xFFFF'FFFFull) << 4;
    // Gaps are capped so that successive hits stay well inside the extension window even
    // without time packets.
    constexpr std::uint64_t kMaxGap = 0x3000;

    auto emitHit = [&](std::uint64_t ticks) {
        const auto address = static_cast<std::uint32_t>(random.Below(0x10000));
        const auto tot = static_cast<std::uint32_t>(random.Below(0x400));
        const auto fine = static_cast<std::uint32_t>(random.Below(16));
        tpx3::Append(g.stream, tpx3::DdPacket(address, tot, static_cast<std::uint32_t>(ticks & 0xFFFF), fine));
        g.hits.push_back({address, tot, (ticks << 4) | fine});
    };

    // Hits that the device sent ahead of the shutter's first control packet arrived just
    // before it.
    std::vector<std::uint64_t> leading(o.leadingHits);
    std::uint64_t back = o.shutterStartTicks;
    for (auto it = leading.rbegin(); it != leading.rend(); ++it) {
        back -= std::min<std::uint64_t>(1 + random.Below(0x100), back);
        *it = back;
    }
    for (std::uint64_t ticks : leading) emitHit(ticks);
    // The shutter's own time packet: the decoder takes its start from it.
    tpx3::Append(g.stream, tpx3::TimePacket(static_cast<std::uint32_t>(o.shutterStartTicks)));
    std::uint64_t now = o.shutterStartTicks;

    const std::uint64_t end = o.shutterStartTicks + o.shutterLengthTicks;
    std::uint64_t nextTime = o.timePacketPeriodTicks ? now + o.timePacketPeriodTicks : UINT64_MAX;
    std::uint64_t nextTdc = o.tdcPerTick > 0 ? now + random.Gap(1.0 / o.tdcPerTick) : UINT64_MAX;
    // The clock of the last packet that set the decoder's running time; disorder is drawn
    // so that no hit is placed before it.
    std::uint64_t lastSync = now;
    while (true) {
        now += std::min(random.Gap(1.0 / o.hitsPerTick), kMaxGap);
        if (now >= end) break;
        // Time and TDC packets in the order of their times, as the device sends them.
        while (std::min(nextTime, nextTdc) <= now) {
            if (nextTime <= nextTdc) {
                tpx3::Append(g.stream, tpx3::TimePacket(static_cast<std::uint32_t>(nextTime)));
                lastSync = nextTime;
                nextTime += o.timePacketPeriodTicks;
                continue;
            }
            const auto lists = static_cast<unsigned>(1 + random.Below(7));
            tpx3::Append(g.stream, tpx3::TdcPacket(lists, static_cast<std::uint32_t>(nextTdc)));
            for (unsigned k = 0; k < 3; ++k)
                if (lists & (1u << k)) g.tdcToas[k].push_back(nextTdc << 4);
            nextTdc += std::max<std::uint64_t>(1, random.Gap(1.0 / o.tdcPerTick));
        }
        const std::uint64_t disorder = std::min<std::uint64_t>(random.Below(o.maxDisorderTicks + 1), now - lastSync);
        emitHit(now - disorder);
    }
    g.bufferSizes = CutIntoBuffers(g.stream.size(), o.fullBufferBytes);
    return g;
}

SequentialReadout GenerateSequentialReadout(const SequentialOptions& o) {
    if (!(o.occupancy > 0 && o.occupancy <= 1)) throw std::invalid_argument("occupancy must lie in (0, 1]");
    constexpr std::uint32_t kPixels = 0x10000;
    Random random(o.seed);
    SequentialReadout r;
    const auto threshold = static_cast<std::uint64_t>(o.occupancy * 9007199254740992.0);
    for (std::size_t frame = 0; frame < o.frames; ++frame) {
        tpx3::Append(r.stream, tpx3::TimePacket(static_cast<std::uint32_t>(frame * o.framePeriodTicks)));
        for (std::uint32_t address = 0; address < kPixels; ++address) {
            if ((random.Next() >> 11) >= threshold) continue;
            const std::uint64_t packet =
                o.layout == SequentialLayout::toa_tot
                    ? tpx3::SeqToaTotPacket(address, static_cast<std::uint32_t>(random.Below(0x400)),
                                            static_cast<std::uint32_t>(random.Below(0x100000)))
                    : tpx3::SeqItotEventPacket(address, static_cast<std::uint32_t>(random.Below(0x4000)),
                                               static_cast<std::uint32_t>(1 + random.Below(0x3FF)));
            tpx3::Append(r.stream, packet);
            r.dataPackets.push_back(packet);
        }
    }
    return r;
}

}  // namespace vexo_test

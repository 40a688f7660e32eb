// Data-driven ToA/ToT decoding: records or column vectors per buffer, with the 16-bit coarse
// time of arrival extended to a 64-bit running time across the buffers of a shutter, and the
// control packets turned into the shutter start and three TDC lists.
//
// Units: the running ToA counts coarse ticks; a record's toa, the shutter start and the TDC
// times count sixteenths of a tick (coarse << 4 | fine).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "Tpx3Pipeline/RawPacketConverter/arena.hpp"
#include "Tpx3Pipeline/RawPacketConverter/column.hpp"
#include "Tpx3Pipeline/RawPacketConverter/packet_format.hpp"
#include "Tpx3Pipeline/RawPacketConverter/simd_decode.hpp"
#include "Tpx3Pipeline/RawPacketConverter/stateless_decode.hpp"
#include "vexo_base/named_type.hpp"

namespace Tpx3Pipeline::RawPacketConverter::DdToaTot {

// One decoded data packet; the layout of the C interface's toa_tot_struct. Trivial on
// purpose: a fresh array of them is not zero-filled before the decoder writes it.
struct Packet {
    std::uint32_t address;
    std::uint32_t tot;
    std::uint64_t toa;

    constexpr std::uint32_t Address() const noexcept { return address; }
    constexpr std::uint32_t Tot() const noexcept { return tot; }
    constexpr std::uint64_t Toa() const noexcept { return toa; }
    constexpr void SetAddress(unsigned value) noexcept { address = value; }
    constexpr void SetTot(unsigned value) noexcept { tot = value; }
    constexpr void SetToa(unsigned long value) noexcept { toa = value; }

    // Arrays of packets live in the process-wide Arena.
    static void* operator new[](std::size_t bytes);
    static void operator delete[](void* block, std::size_t bytes) noexcept;
};
static_assert(sizeof(Packet) == 16 && std::is_trivial_v<Packet> && std::is_standard_layout_v<Packet>);

// Sole owner of an Arena block of `capacity` packets (none for capacity 0).
class PacketArray {
public:
    PacketArray() noexcept = default;
    // Throws std::bad_alloc when the Arena cannot serve the block.
    explicit PacketArray(std::size_t capacity);
    PacketArray(PacketArray&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}
    PacketArray& operator=(PacketArray&& other) noexcept {
        if (this != &other) {
            Release();
            data_ = std::exchange(other.data_, nullptr);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }
    ~PacketArray() { Release(); }

    Packet* data() noexcept { return data_; }
    const Packet* data() const noexcept { return data_; }
    std::size_t capacity() const noexcept { return capacity_; }

private:
    void Release() noexcept;

    Packet* data_ = nullptr;
    std::size_t capacity_ = 0;
};

// What the control packets of one buffer say.
struct Metadata {
    std::uint64_t shutterStart = 0;
    std::array<std::vector<std::uint64_t>, 3> tdcToas;
};

// One decoded buffer: its records, what its control packets said (the shutter start the
// decoder held, the TDC times found in this buffer), and whether it was the last buffer of
// its shutter (set by the ToA-extension step of the parallel pipeline; the decoder leaves it
// false).
struct PacketView : Metadata {
    PacketArray packets;
    std::size_t count = 0;
    bool isLast = false;

    Packet* data() noexcept { return packets.data(); }
    const Packet* data() const noexcept { return packets.data(); }
    std::size_t size() const noexcept { return count; }
    bool empty() const noexcept { return count == 0; }
    Packet* begin() noexcept { return packets.data(); }
    Packet* end() noexcept { return packets.data() + count; }
    const Packet* begin() const noexcept { return packets.data(); }
    const Packet* end() const noexcept { return packets.data() + count; }
    std::span<Packet> Packets() noexcept { return {begin(), count}; }
    std::span<const Packet> Packets() const noexcept { return {begin(), count}; }
};

struct Vectors {
    Column<std::uint32_t> address;
    Column<std::uint16_t> tot;
    Column<std::uint64_t> toa;
    std::size_t length = 0;
};

struct VectorView : Metadata {
    Vectors vectors;

    std::size_t size() const noexcept { return vectors.length; }
};

// The decoder writes a buffer's records and metadata straight into the view it hands out.
class PacketPolicy : public detail::ViewOnce<PacketView> {
public:
    using View = PacketView;

    struct Writer {
        Packet* out;
        void operator()(std::size_t index, std::uint64_t packet, std::uint64_t extendedToa) const noexcept {
            namespace dp = peripherals::timepix3::data_packet;
            Packet& record = out[index];
            record.address = dp::Address(packet);
            record.tot = dp::Tot(packet);
            record.toa = (extendedToa << 4) | dp::FineToa(packet);
        }

        static constexpr std::size_t kOutputBytes = sizeof(Packet);
        // The kernel streams pairs of records as 32-byte stores, aligned from an even index on
        // (the arrays are); from an odd one it needs twice as many stores.
        static constexpr std::size_t kAlignRecords = 2;
        Writer At(std::size_t offset) const noexcept { return Writer{out + offset}; }
        // The leading data packets of [first, first + length) through the vector kernel.
        std::size_t Leading(const simd::Kernels& kernels, const std::byte* first, std::size_t length,
                            std::uint64_t& running, bool stream) const {
            return kernels.records(first, length, running, simd::RecordOut{reinterpret_cast<std::byte*>(out)},
                                   stream);
        }
    };

    explicit PacketPolicy(std::size_t capacity) { view_.packets = PacketArray(capacity); }

    Writer GetWriter() noexcept { return Writer{view_.packets.data()}; }
    void SetCount(std::size_t count) noexcept { view_.count = count; }
    Metadata& GetMetadata() noexcept { return view_; }
};

class VectorPolicy : public detail::ViewOnce<VectorView> {
public:
    using View = VectorView;

    struct Writer {
        std::uint32_t* address;
        std::uint16_t* tot;
        std::uint64_t* toa;
        void operator()(std::size_t index, std::uint64_t packet, std::uint64_t extendedToa) const noexcept {
            namespace dp = peripherals::timepix3::data_packet;
            address[index] = dp::Address(packet);
            tot[index] = static_cast<std::uint16_t>(dp::Tot(packet));
            toa[index] = (extendedToa << 4) | dp::FineToa(packet);
        }

        static constexpr std::size_t kOutputBytes = sizeof(std::uint32_t) + sizeof(std::uint16_t) + sizeof(std::uint64_t);
        // Eight elements of the narrowest column make 16 bytes.
        static constexpr std::size_t kAlignRecords = 8;
        Writer At(std::size_t offset) const noexcept { return Writer{address + offset, tot + offset, toa + offset}; }
        std::size_t Leading(const simd::Kernels& kernels, const std::byte* first, std::size_t length,
                            std::uint64_t& running, bool stream) const {
            return kernels.columns(first, length, running, simd::ColumnOut{address, tot, toa}, stream);
        }
    };

    explicit VectorPolicy(std::size_t capacity) {
        view_.vectors.address.resize(capacity);
        view_.vectors.tot.resize(capacity);
        view_.vectors.toa.resize(capacity);
    }

    Writer GetWriter() noexcept {
        return Writer{view_.vectors.address.data(), view_.vectors.tot.data(), view_.vectors.toa.data()};
    }
    void SetCount(std::size_t count) noexcept { view_.vectors.length = count; }
    Metadata& GetMetadata() noexcept { return view_; }
};

namespace Intrinsics {

struct LastToaPhantom {};
// The running ToA in coarse ticks: the last extended time of arrival.
using LastToa = vexo::NamedType<unsigned long, LastToaPhantom>;

// A data packet's coarse ToA is placed in [L - 0x8000, L + 0x7FFF] around the running ToA
// L: a value exactly 0x8000 ticks away lands below.
inline constexpr std::uint64_t kWindow = 0x7FFF;

// Below this running ToA a window can reach under zero within a group of four data packets
// (each can lower the running ToA by at most 0x8000).
inline constexpr std::uint64_t kUncheckedFloor = 4 * (kWindow + 1);
// Above this one a window can pass 2^64 within such a group (each can raise it by at most
// 0x7FFF), where ExtendData's guard applies as well.
inline constexpr std::uint64_t kUncheckedCeiling = ~std::uint64_t{0} - 5 * kWindow;

// ExtendData's placement as a step, without its guard near time zero: from a value whose
// low 16 bits are `from` to the nearest value whose low 16 bits are `to`, within -0x8000 to
// +0x7FFF, as a two's-complement 64-bit addend.
constexpr std::uint64_t SignedStep(std::uint32_t from, std::uint32_t to) noexcept {
    return static_cast<std::uint64_t>(
        static_cast<std::int64_t>(static_cast<std::int16_t>(static_cast<std::uint16_t>(to - from))));
}

// The one value whose low 16 bits are `coarse` within [running - 0x8000, running + 0x7FFF].
// Near the start of time that window reaches below zero; a packet there keeps its coarse ToA
// rather than wrapping around to a time near 2^64.
constexpr std::uint64_t ExtendData(std::uint64_t running, std::uint32_t coarse) noexcept {
    const std::uint64_t top = running + kWindow;
    const std::uint64_t below = (top - coarse) & 0xFFFFu;
    return top >= below ? top - below : coarse;
}

[[noreturn]] void ThrowUnsupportedHeader(const char* kind);

// Time, reset or TDC packet. Returns the new running ToA; TDC times go to `metadata`.
inline std::uint64_t ExtendControl(std::uint64_t running, std::uint64_t packet, Metadata& metadata) {
    namespace dp = peripherals::timepix3::data_packet;
    packet &= dp::kPacketBits;
    const std::uint64_t time = dp::ControlTime(packet);
    const std::uint64_t low = running & 0xFFFF'FFFFull;
    const unsigned tdc = dp::TdcBits(packet);
    if (tdc == 0) return (running & ~0xFFFF'FFFFull) + time + (time < low ? (std::uint64_t{1} << 32) : 0);
    if (packet == dp::kResetPacket) return 0;
    const std::uint64_t stamp = (((running & 0x0FFF'FFFF'0000'0000ull) | time) << 4) +
                                (time < low ? (std::uint64_t{1} << 36) : 0);
    for (unsigned list = 0; list < 3; ++list)
        if (tdc & (1u << list)) metadata.tdcToas[list].push_back(stamp);
    return running;
}

// One lane: `maskByte` is the packet's header-mask byte.
inline std::uint64_t ExtendLane(unsigned maskByte, std::uint64_t packet, std::uint64_t running,
                                Metadata& metadata) {
    if (maskByte == 0xFFu) return ExtendData(running, peripherals::timepix3::data_packet::CoarseToa(packet));
    if (maskByte == 0x0Fu) ThrowUnsupportedHeader("CFG");
    if (maskByte != 0u) ThrowUnsupportedHeader("UNKNOWN");
    return ExtendControl(running, packet, metadata);
}

// Extends the lanes in stream order; lane k uses byte k of the mask and starts from the
// result of lane k - 1 (lane 0 from `last`). Returns the running ToA after each lane.
template <typename T>
T Extend(HeaderMask mask, const T& packets, LastToa last, Metadata& metadata) {
    T result{};
    std::uint64_t running = last.Get();
    for (std::size_t k = 0; k < T::kLanes; ++k) {
        running = ExtendLane((mask.Get() >> (8 * k)) & 0xFFu, packets.Lane(k), running, metadata);
        result.SetLane(k, running);
    }
    return result;
}

// Decodes [first, first + length) into `write`, extending from `running` (updated, also when
// a packet fails). Returns the number of data packets written. The reference decoder: the
// vector kernels must give exactly what it gives.
template <typename Writer>
std::size_t DecodeBufferScalar(const std::byte* first, std::size_t length, std::uint64_t& running,
                         Metadata& metadata, Writer write) {
    namespace dp = peripherals::timepix3::data_packet;
    std::uint64_t toa = running;
    std::size_t n = 0;
    auto lane = [&](std::uint64_t packet) {
        switch (dp::TypeBits(packet)) {
        case 0:
            toa = ExtendData(toa, dp::CoarseToa(packet));
            write(n++, packet, toa);
            break;
        case 3:
            toa = ExtendControl(toa, packet, metadata);
            break;
        case 1:
            ThrowUnsupportedHeader("CFG");
        default:
            ThrowUnsupportedHeader("UNKNOWN");
        }
    };
    try {
        dp::ForPackets(
            first, length,
            [&](const std::byte*, std::uint64_t w0, std::uint64_t w1, std::uint64_t w2, std::uint64_t w3) {
                // Four data packets far enough from both ends of the time range: the common
                // case, without a branch per packet.
                if ((((w0 | w1 | w2 | w3) & dp::kTypeBits) == 0) & (toa >= kUncheckedFloor) &
                    (toa <= kUncheckedCeiling)) {
                    // The extended value's low 16 bits are the coarse ToA itself, so each
                    // packet's step from its predecessor is the signed 16-bit difference of
                    // their coarse ToAs: only the first packet of the group depends on the
                    // running ToA, and the group costs one dependent step instead of four.
                    const std::uint32_t c0 = dp::CoarseToa(w0), c1 = dp::CoarseToa(w1);
                    const std::uint32_t c2 = dp::CoarseToa(w2), c3 = dp::CoarseToa(w3);
                    const std::uint64_t s1 = SignedStep(c0, c1);
                    const std::uint64_t s12 = s1 + SignedStep(c1, c2);
                    const std::uint64_t s123 = s12 + SignedStep(c2, c3);
                    const std::uint64_t t0 = toa + SignedStep(static_cast<std::uint32_t>(toa), c0);
                    write(n, w0, t0);
                    write(n + 1, w1, t0 + s1);
                    write(n + 2, w2, t0 + s12);
                    toa = t0 + s123;
                    write(n + 3, w3, toa);
                    n += 4;
                } else {
                    lane(w0);
                    lane(w1);
                    lane(w2);
                    lane(w3);
                }
            },
            [&](const std::byte*, std::uint64_t w) { lane(w); });
    } catch (...) {
        running = toa;
        throw;
    }
    running = toa;
    return n;
}

// A writer that writes nothing: a pass over a buffer for what the packets say besides their
// records (the count, the running ToA, the control packets' metadata), with the runs of data
// packets through the extension kernel.
struct NoWriter {
    void operator()(std::size_t, std::uint64_t, std::uint64_t) const noexcept {}

    static constexpr std::size_t kOutputBytes = 0;
    static constexpr std::size_t kAlignRecords = 1;
    NoWriter At(std::size_t) const noexcept { return {}; }
    std::size_t Leading(const simd::Kernels& kernels, const std::byte* first, std::size_t length,
                        std::uint64_t& running, bool) const {
        return kernels.extend(first, length, running);
    }
};

// DecodeBufferScalar's result, with the runs of data packets through the vector kernels.
template <typename Writer>
std::size_t DecodeBufferVector(const std::byte* first, std::size_t length, std::uint64_t& running,
                               Metadata& metadata, Writer write, const simd::Kernels& kernels) {
    const bool stream =
        length / peripherals::timepix3::data_packet::kPacketBytes * Writer::kOutputBytes > simd::StreamingBytes();
    // Both keep `running` up to date, the scalar decoder also when a packet fails.
    return simd::InBlocks<Writer::kAlignRecords>(
        first, length,
        [&](const std::byte* at, std::size_t bytes, std::size_t index) {
            const std::size_t packets = write.At(index).Leading(kernels, at, bytes, running, stream);
            return simd::Decoded{packets, packets};
        },
        [&](const std::byte* at, std::size_t bytes, std::size_t index) {
            return DecodeBufferScalar(at, bytes, running, metadata, write.At(index));
        });
}

// Decodes [first, first + length) into `write` as DecodeBufferScalar does, through the
// vector kernels where the processor has them and the writer takes them.
template <typename Writer>
std::size_t DecodeBuffer(const std::byte* first, std::size_t length, std::uint64_t& running, Metadata& metadata,
                         Writer write) {
    if constexpr (requires(const Writer& w) { w.At(std::size_t{}); }) {
        const simd::Kernels& kernels = simd::Active();
        if (kernels.records != nullptr) return DecodeBufferVector(first, length, running, metadata, write, kernels);
    }
    return DecodeBufferScalar(first, length, running, metadata, write);
}

}  // namespace Intrinsics

// Writes the packets of a buffer that Logic::PrepareTpx3Packets went through, from the
// running ToA it returned, `chunkPackets` raw packets at a time; after each chunk,
// `onChunk(first, count)` gets the records just written, while they are still in cache.
// Returns the number of records written. The TDC times were collected by the preparation.
// Throws std::length_error, before writing anything, when the buffer could hold more packets
// than `out`.
template <typename OnChunk>
std::size_t DecodePackets(const std::byte* first, std::size_t length, std::uint64_t running, std::span<Packet> out,
                          std::size_t chunkPackets, OnChunk&& onChunk) {
    constexpr std::size_t kBytes = peripherals::timepix3::data_packet::kPacketBytes;
    if (length / kBytes > out.size()) throw std::length_error("Decoded buffer larger than its array");
    const std::size_t step = std::max<std::size_t>(chunkPackets, 1) * kBytes;
    std::size_t written = 0;
    Metadata ignored;
    for (std::size_t at = 0; at < length; at += step) {
        const std::size_t n = Intrinsics::DecodeBuffer(first + at, std::min(step, length - at), running, ignored,
                                                       PacketPolicy::Writer{out.data() + written});
        if (n > 0) onChunk(out.data() + written, n);
        written += n;
    }
    return written;
}

[[noreturn]] void ThrowBufferTooShort();

// The data-driven decoder. Keeps the running ToA and the shutter start across the buffers of
// a shutter; the handler sets both back to 0 after a shutter's last buffer.
template <typename Policy>
class Logic {
public:
    using View = typename Policy::View;

    View ProcessTpx3Packets(const std::byte* first, const std::byte* last) {
        Policy policy(static_cast<std::size_t>(last - first) / peripherals::timepix3::data_packet::kPacketBytes);
        Run(first, last, policy, policy.GetWriter());
        return policy.CreateView();
    }

    // ProcessTpx3Packets with the packets written by `decode(first, length, running, metadata,
    // writer)`, which decodes as Intrinsics::DecodeBuffer does (the same count, running ToA and
    // metadata) into the policy's writer, in an order of its own.
    template <typename Decode>
    View ProcessTpx3PacketsWith(const std::byte* first, const std::byte* last, Decode&& decode) {
        Policy policy(static_cast<std::size_t>(last - first) / peripherals::timepix3::data_packet::kPacketBytes);
        RunWith(first, last, policy,
                [&](const std::byte* at, std::size_t length, std::uint64_t& running, Metadata& metadata) {
                    return decode(at, length, running, metadata, policy.GetWriter());
                });
        return policy.CreateView();
    }

    // All that ProcessTpx3Packets does except writing the packets: the view gets its packet
    // array (not yet written), its count, shutter start and TDC times, and the decoder moves
    // on to the next buffer. Returns the running ToA the buffer starts from, for
    // DecodePackets to write the packets later on any thread.
    std::uint64_t PrepareTpx3Packets(const std::byte* first, const std::byte* last, View& view) {
        Policy policy(static_cast<std::size_t>(last - first) / peripherals::timepix3::data_packet::kPacketBytes);
        const std::uint64_t start = Run(first, last, policy, Intrinsics::NoWriter{});
        view = policy.CreateView();
        return start;
    }

    // True when the span starts with a control packet.
    bool BeginsWithCtrlPkt(std::span<const unsigned char> packet) const {
        if (packet.size() <= 5) ThrowBufferTooShort();
        return packet[5] >= 0xC0;
    }

    // Bits 0-31 of the packet at the span's start, in record units.
    std::uint64_t ExtractShutterStart(std::span<const unsigned char> packet) const {
        if (packet.size() <= 5) ThrowBufferTooShort();
        const std::uint64_t time = std::uint64_t{packet[0]} | (std::uint64_t{packet[1]} << 8) |
                                   (std::uint64_t{packet[2]} << 16) | (std::uint64_t{packet[3]} << 24);
        return time << 4;
    }

    Intrinsics::LastToa GetLastToa() const noexcept { return lastToa_; }
    std::uint64_t GetShutterStart() const noexcept { return shutterStart_; }
    void SetState(Intrinsics::LastToa lastToa, std::uint64_t shutterStart) noexcept {
        lastToa_ = lastToa;
        shutterStart_ = shutterStart;
    }
    // Back to the state of a new shutter: the next buffer searches for its shutter start.
    void Reset() noexcept { SetState(Intrinsics::LastToa{0}, 0); }
    // Whether the next buffer begins a shutter and searches for its start.
    bool AtShutterStart() const noexcept { return lastToa_.Get() == 0 && shutterStart_ == 0; }

private:
    // Decodes the buffer through `write` and returns the running ToA it started from.
    template <typename Writer>
    std::uint64_t Run(const std::byte* first, const std::byte* last, Policy& policy, Writer write) {
        return RunWith(first, last, policy,
                       [&](const std::byte* at, std::size_t length, std::uint64_t& running, Metadata& metadata) {
                           return Intrinsics::DecodeBuffer(at, length, running, metadata, write);
                       });
    }

    // The same with the decoding done by `decode(first, length, running, metadata)`.
    template <typename Decode>
    std::uint64_t RunWith(const std::byte* first, const std::byte* last, Policy& policy, Decode&& decode) {
        const auto length = static_cast<std::size_t>(last - first);
        std::uint64_t running = lastToa_.Get();
        if (AtShutterStart()) {
            std::span<const unsigned char> rest(reinterpret_cast<const unsigned char*>(first), length);
            while (!BeginsWithCtrlPkt(rest)) rest = rest.subspan(peripherals::timepix3::data_packet::kPacketBytes);
            shutterStart_ = ExtractShutterStart(rest);
            // The packets ahead of that control packet already belong to this shutter: they
            // are extended from its start, not from time zero.
            running = shutterStart_ >> 4;
        }
        const std::uint64_t start = running;
        policy.GetMetadata().shutterStart = shutterStart_;
        std::size_t count = 0;
        try {
            count = decode(first, length, running, policy.GetMetadata());
        } catch (...) {
            lastToa_ = Intrinsics::LastToa{running};
            throw;
        }
        lastToa_ = Intrinsics::LastToa{running};
        policy.SetCount(count);
        return start;
    }

    Intrinsics::LastToa lastToa_{0};
    std::uint64_t shutterStart_ = 0;
};

}  // namespace Tpx3Pipeline::RawPacketConverter::DdToaTot

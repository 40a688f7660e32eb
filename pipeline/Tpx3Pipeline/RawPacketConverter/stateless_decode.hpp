// The walk and the policies shared by the decoders that keep nothing between buffers
// (sequential modes and pixel-configuration read-back); each mode supplies only its layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

#include "Tpx3Pipeline/RawPacketConverter/column.hpp"
#include "Tpx3Pipeline/RawPacketConverter/packet_format.hpp"
#include "Tpx3Pipeline/RawPacketConverter/simd_decode.hpp"

namespace Tpx3Pipeline::RawPacketConverter::detail {

// Stores every packet of type `kType` and skips all others. Each packet is written at the
// next free index whatever its type, and the index only moves on for a kept one: no branch
// per packet, and the write never passes the capacity since the index never passes the
// number of packets seen.
template <unsigned kType, typename Writer>
std::size_t DecodeKeepingType(const std::byte* first, std::size_t length, Writer write) {
    namespace dp = peripherals::timepix3::data_packet;
    std::size_t n = 0;
    auto keep = [&](std::uint64_t packet) {
        write(n, packet);
        n += dp::TypeBits(packet) == kType;
    };
    dp::ForPackets(
        first, length,
        [&](const std::byte*, std::uint64_t w0, std::uint64_t w1, std::uint64_t w2, std::uint64_t w3) {
            keep(w0);
            keep(w1);
            keep(w2);
            keep(w3);
        },
        [&](const std::byte*, std::uint64_t w) { keep(w); });
    return n;
}

// Stores data packets, skips control packets, and fails the buffer on any other type
// ("Header mask contains unsupported packet type!"): the record modes' rule.
template <typename Writer>
std::size_t DecodeDataPacketsStrict(const std::byte* first, std::size_t length, Writer write) {
    namespace dp = peripherals::timepix3::data_packet;
    std::size_t n = 0;
    auto mixed = [&](HeaderMask mask, const std::uint64_t* packets, unsigned lanes) {
        DataPacketCount(mask);  // throws on a type-1 or type-2 packet
        for (unsigned k = 0; k < lanes; ++k) {
            write(n, packets[k]);
            n += dp::TypeBits(packets[k]) == 0;
        }
    };
    dp::ForPackets(
        first, length,
        [&](const std::byte*, std::uint64_t w0, std::uint64_t w1, std::uint64_t w2, std::uint64_t w3) {
            if (((w0 | w1 | w2 | w3) & dp::kTypeBits) == 0) {
                write(n, w0);
                write(n + 1, w1);
                write(n + 2, w2);
                write(n + 3, w3);
                n += 4;
            } else {
                const std::uint64_t packets[4] = {w0, w1, w2, w3};
                mixed(HeaderMaskOf(w0, w1, w2, w3), packets, 4);
            }
        },
        [&](const std::byte*, std::uint64_t w) { mixed(HeaderMaskOf(w), &w, 1); });
    return n;
}

[[noreturn]] void ThrowViewAlreadyCreated();

// Owns the view a policy fills and hands it out once: a second hand-out could only be the
// moved-from shell, so it throws instead.
template <typename View>
class ViewOnce {
public:
    View CreateView() {
        if (viewCreated_) ThrowViewAlreadyCreated();
        viewCreated_ = true;
        return std::move(view_);
    }

protected:
    View view_;

private:
    bool viewCreated_ = false;
};

// The records of a buffer, laid out as the C interface's structs.
template <typename Record>
struct RecordView {
    Column<Record> records;
    std::size_t count = 0;

    const Record* data() const noexcept { return records.data(); }
    std::size_t size() const noexcept { return count; }
};

// One record per data packet, filled by `kStore`, or for runs of data and control packets by
// the vector kernel `kKernel` where the processor has one.
template <typename Record, void (*kStore)(Record&, std::uint64_t) noexcept,
          simd::SequentialRecordKernel simd::Kernels::*kKernel>
class RecordPolicy : public ViewOnce<RecordView<Record>> {
public:
    using View = RecordView<Record>;
    explicit RecordPolicy(std::size_t capacity) { this->view_.records.resize(capacity); }

    std::size_t Decode(const std::byte* first, std::size_t length) {
        Record* out = this->view_.records.data();
        auto scalar = [out](const std::byte* at, std::size_t bytes, std::size_t index) {
            Record* records = out + index;
            return DecodeDataPacketsStrict(at, bytes,
                                           [records](std::size_t i, std::uint64_t p) { kStore(records[i], p); });
        };
        const simd::SequentialRecordKernel kernel = simd::Active().*kKernel;
        if (kernel == nullptr) return this->view_.count = scalar(first, length, 0);
        const bool stream =
            length / peripherals::timepix3::data_packet::kPacketBytes * sizeof(Record) > simd::StreamingBytes();
        return this->view_.count = simd::InBlocks(
                   first, length,
                   [&](const std::byte* at, std::size_t bytes, std::size_t index) {
                       return kernel(at, bytes, reinterpret_cast<std::byte*>(out + index), stream);
                   },
                   scalar);
    }
};

// One element per kept packet in each column. `Layout` names the view (`View`), the packet
// type it keeps (`kKeptType`), its columns in store order (`Columns`, a tuple of
// references), its length field (`Length`) and how one packet fills element i of every
// column (`Store(i, packet, column pointers...)`).
template <typename Layout>
class ColumnPolicy : public ViewOnce<typename Layout::View> {
public:
    using View = typename Layout::View;
    explicit ColumnPolicy(std::size_t capacity) {
        std::apply([&](auto&... column) { (column.resize(capacity), ...); }, Layout::Columns(this->view_));
    }

    std::size_t Decode(const std::byte* first, std::size_t length) {
        // Raw pointers taken once, outside the walk, so the stores need no vector indirection.
        const auto out = std::apply([](auto&... column) { return std::tuple{column.data()...}; },
                                    Layout::Columns(this->view_));
        return Layout::Length(this->view_) =
                   DecodeKeepingType<Layout::kKeptType>(first, length, [out](std::size_t i, std::uint64_t p) {
                       std::apply([i, p](auto*... column) { Layout::Store(i, p, column...); }, out);
                   });
    }
};

// Decodes a whole buffer at once; nothing is carried to the next one.
template <typename Policy>
class WholeBufferLogic {
public:
    using View = typename Policy::View;
    View ProcessTpx3Packets(const std::byte* first, const std::byte* last) const {
        const auto length = static_cast<std::size_t>(last - first);
        Policy policy(length / peripherals::timepix3::data_packet::kPacketBytes);
        policy.Decode(first, length);
        return policy.CreateView();
    }
};

using FieldReader = std::uint32_t (*)(std::uint64_t) noexcept;

// A sequential mode: each data packet gives the pixel address and two fields read straight
// from it (`kFirst`, `kSecond`). `Record` is the mode's record, laid out like the C
// interface's struct: address, first field, second field. `Vectors` holds the same three as
// columns, then their length. The members are bound by position, so each mode names them
// as its C struct does.
template <typename Record, typename Vectors, FieldReader kFirst, FieldReader kSecond,
          simd::SequentialRecordKernel simd::Kernels::*kKernel>
struct SequentialMode {
    static_assert(sizeof(Record) == 16 && std::is_trivial_v<Record>);

    static void StoreRecord(Record& record, std::uint64_t packet) noexcept {
        auto& [address, first, second] = record;
        address = peripherals::timepix3::data_packet::Address(packet);
        first = kFirst(packet);
        second = kSecond(packet);
    }

    using PacketView = RecordView<Record>;

    struct VectorView {
        Vectors vectors;
        std::size_t size() const noexcept { return vectors.length; }
    };

    struct VectorLayout {
        using View = VectorView;
        static constexpr unsigned kKeptType = 0;
        static auto Columns(View& v) noexcept {
            auto& [address, first, second, length] = v.vectors;
            return std::tie(address, first, second);
        }
        static std::size_t& Length(View& v) noexcept { return v.vectors.length; }
        template <typename First, typename Second>
        static void Store(std::size_t i, std::uint64_t p, std::uint32_t* address, First* first,
                          Second* second) noexcept {
            address[i] = peripherals::timepix3::data_packet::Address(p);
            first[i] = static_cast<First>(kFirst(p));
            second[i] = static_cast<Second>(kSecond(p));
        }
    };

    using PacketPolicy = RecordPolicy<Record, StoreRecord, kKernel>;
    using VectorPolicy = ColumnPolicy<VectorLayout>;
    template <typename Policy>
    using Logic = WholeBufferLogic<Policy>;
};

}  // namespace Tpx3Pipeline::RawPacketConverter::detail

// Vector kernels for the decoders' common case: long runs of data packets.
//
// The library is built for plain x86-64, so the kernels are compiled for AVX2 by function
// attribute and picked at run time when the processor has it. Each kernel decodes whole
// blocks of eight packets from the start of its input and stops at the first block it cannot
// take (one with another packet type; for the data-driven kernels also one whose ToA
// extension could reach below time zero or past 2^63) or that lies too close to the input's
// end for its wide loads; the scalar decoder, which stays the reference, goes on from there.
// Their output is exactly the scalar decoder's.
//
// The library reads no environment variables, so only the process itself (a test or a
// benchmark, through Choose) turns the kernels off.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace Tpx3Pipeline::RawPacketConverter::simd {

// Where a kernel writes: either 16-byte records (address, tot, toa), or three columns.
struct RecordOut {
    std::byte* records;
};
struct ColumnOut {
    std::uint32_t* address;
    std::uint16_t* tot;
    std::uint64_t* toa;
};

// Decodes leading blocks of data packets from [first, first + length), extending from
// `running` (coarse ticks, updated), and writes record or element i of what it decoded at
// index i of `out`. `stream`: the whole output is larger than the caches, so it is written
// around them. Returns the number of packets decoded (all of them data packets).
using RecordKernel = std::size_t (*)(const std::byte* first, std::size_t length, std::uint64_t& running,
                                     RecordOut out, bool stream);
using ColumnKernel = std::size_t (*)(const std::byte* first, std::size_t length, std::uint64_t& running,
                                     ColumnOut out, bool stream);
// The same extension without any output: only `running` moves on, as the record kernel moves
// it over the same packets.
using ExtendKernel = std::size_t (*)(const std::byte* first, std::size_t length, std::uint64_t& running);

// What a kernel took: whole packets from the start of its input, and records written.
struct Decoded {
    std::size_t packets = 0;
    std::size_t records = 0;
};

// The sequential modes: leading blocks of data and control packets into the modes' 16-byte
// records (address, first field, second field widened to 64 bits), one for each data packet;
// control packets are skipped, as the scalar decoder skips them. No state, so no running ToA.
// Stops at the first block with another packet type (the scalar decoder fails the buffer
// there). The record slot after the last one may be written too, as the scalar decoder does.
// `stream`: as for the data-driven kernels.
using SequentialRecordKernel = Decoded (*)(const std::byte* first, std::size_t length, std::byte* out, bool stream);

struct Kernels {
    RecordKernel records = nullptr;
    ColumnKernel columns = nullptr;
    ExtendKernel extend = nullptr;
    SequentialRecordKernel seqToaTot = nullptr;
    SequentialRecordKernel seqItotEvent = nullptr;
};

enum class Choice : int {
    Best,    // the widest kernels the processor runs
    Scalar,  // no kernels: the scalar decoder alone
};

// The kernels in use, none (null members) when the scalar decoder runs alone.
const Kernels& Active() noexcept;

// For tests and benchmarks: switches every decoder of the process. Not meant to be flipped
// while buffers are being decoded (a decode already running keeps what it started with).
void Choose(Choice choice) noexcept;

// Whether this processor runs the vector kernels at all (whatever was chosen).
bool Available() noexcept;

// Outputs larger than this are written around the caches (streaming stores): a full
// buffer's records (10 MiB) are far more than the last-level cache keeps for them.
inline constexpr std::size_t kDefaultStreamingBytes = std::size_t{4} << 20;
std::size_t StreamingBytes() noexcept;
// For tests and benchmarks, like Choose.
void SetStreamingBytes(std::size_t bytes) noexcept;

// A kernel decodes blocks of this many packets.
inline constexpr std::size_t kBlockPackets = 8;

// Decodes the whole packets of [first, first + length) by turns: `fast(at, bytes, n)` (a
// kernel) takes the leading blocks it can from `at` and writes their records from record n
// on, returning a Decoded; `slow(at, bytes, n)` (the scalar decoder) takes the block it
// refused, or the tail, and returns the number of records it wrote. Returns the number of
// records written.
// `kAlignRecords`: after the scalar decoder the kernel goes on only from a record index that
// is a multiple of it (single packets through the scalar decoder until then), for outputs
// whose streaming stores need an alignment that the record index decides.
template <std::size_t kAlignRecords = 1, typename Fast, typename Slow>
std::size_t InBlocks(const std::byte* first, std::size_t length, Fast&& fast, Slow&& slow) {
    constexpr std::size_t kBytes = 6;
    const std::size_t packets = length / kBytes;
    std::size_t n = 0;
    std::size_t at = 0;
    while (at < packets) {
        const Decoded done = fast(first + at * kBytes, length - at * kBytes, n);
        n += done.records;
        at += done.packets;
        const std::size_t next = std::min(kBlockPackets, packets - at);
        n += slow(first + at * kBytes, next * kBytes, n);
        at += next;
        if constexpr (kAlignRecords > 1) {
            for (; n % kAlignRecords != 0 && at < packets; ++at) n += slow(first + at * kBytes, kBytes, n);
        }
    }
    return n;
}

}  // namespace Tpx3Pipeline::RawPacketConverter::simd

// Vector kernels for the data-driven decoder's common case: long runs of data packets.
//
// The library is built for plain x86-64, so the kernels are compiled for AVX2 by function
// attribute and picked at run time when the processor has it. Each kernel decodes whole
// blocks of eight data packets from the start of its input and stops at the first block that
// holds another packet type, that could reach below time zero, or that lies too close to the
// input's end for its wide loads; the scalar decoder, which stays the reference, goes on from
// there. Their output is exactly the scalar decoder's.
//
// The environment variable VEXO_SCALAR_DECODE (any value but "0") turns the kernels off for
// the process, so a suspected kernel fault can be ruled out without a rebuild.
#pragma once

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

struct Kernels {
    RecordKernel records = nullptr;
    ColumnKernel columns = nullptr;
};

enum class Choice : int {
    Best,    // the widest kernels the processor runs, unless VEXO_SCALAR_DECODE says otherwise
    Scalar,  // no kernels: the scalar decoder alone
};

// The kernels in use, none (null members) when the scalar decoder runs alone.
const Kernels& Active() noexcept;

// For tests and benchmarks: switches every decoder of the process. Not meant to be flipped
// while buffers are being decoded (a decode already running keeps what it started with).
void Choose(Choice choice) noexcept;

// Whether this processor runs the vector kernels at all (whatever was chosen).
bool Available() noexcept;

// Outputs larger than this go around the caches.
inline constexpr std::size_t kStreamingBytes = std::size_t{4} << 20;

}  // namespace Tpx3Pipeline::RawPacketConverter::simd

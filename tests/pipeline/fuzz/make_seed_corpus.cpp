// Writes the handler fuzzers' seed corpus (the input format of handler_fuzzing.hpp): generated
// shutters cut into buffers as the device cuts them, for every mode, and a few frames.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "packet_encoders.hpp"
#include "seed_files.hpp"
#include "stream_generator.hpp"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Low byte first, the order in which Input::U16 reads it back; bits above the lower 16 are
// dropped. 299 is 0x012B and goes out as 2B 01.
void PutU16(Bytes& out, unsigned v) {
    out.push_back(std::uint8_t(v));
    out.push_back(std::uint8_t(v >> 8));
}

// The header, then each buffer of the shutters with its size code.
Bytes Seed(std::uint8_t mode, std::size_t full, const Bytes& parameters,
           const std::vector<vexo_test::GeneratedShutter>& shutters) {
    // The flags byte stays 0, so the target does not turn the packets into data or control packets
    // and the handlers get them as generated.
    Bytes out{mode, 0};
    // The reader adds the 1 back after its modulo: 299 comes back as 300. This holds for a full
    // size from 1 to 4096.
    PutU16(out, unsigned(full - 1));
    out.insert(out.end(), parameters.begin(), parameters.end());
    for (const auto& shutter : shutters) {
        for (std::size_t i = 0; i < shutter.bufferSizes.size(); ++i) {
            const auto bytes = shutter.BufferBytes(i);
            // The size itself serves as the code as long as it is at most 2 * full: with full at
            // 300 the reader takes the code modulo 601, which leaves 300 at 300.
            PutU16(out, unsigned(bytes.size()));
            for (std::byte b : bytes) out.push_back(std::to_integer<std::uint8_t>(b));
        }
    }
    return out;
}

// The seed also sets the number of leading hits: 1 for seed 1, 2 for seed 2, none for a multiple
// of 3.
vexo_test::GeneratedShutter Shutter(std::uint64_t seed, std::uint64_t start, std::size_t full) {
    vexo_test::StreamOptions o;
    o.seed = seed;
    o.hitsPerTick = 0.05;
    o.maxDisorderTicks = 40;
    o.timePacketPeriodTicks = 0x400;
    o.tdcPerTick = 0.002;
    o.shutterStartTicks = start;
    o.shutterLengthTicks = 2000;
    o.leadingHits = seed % 3;
    o.fullBufferBytes = full;
    return vexo_test::GenerateShutter(o);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path root = vexo_fuzz::CorpusRoot(argc, argv);
    constexpr std::size_t kFull = 300;
    const std::vector<vexo_test::GeneratedShutter> two{Shutter(1, 0x1234'5000, kFull), Shutter(2, 0x800, kFull)};

    for (std::uint8_t mode = 0; mode < 7; ++mode)
        vexo_fuzz::WriteSeed(root / "tpx3_direct", "mode-" + std::to_string(mode), Seed(mode, kFull, {}, two));
    const auto config = vexo_test::tpx3::Stream({vexo_test::tpx3::PixelConfigPacket(7, 0x21),
                                                 vexo_test::tpx3::PixelConfigPacket(8, 0x3F)});
    // Built by hand, as Seed takes only generated shutters. The mode byte is that of the last seed
    // written above, and the configuration packets go into a single buffer.
    Bytes readBack{6, 0};
    PutU16(readBack, unsigned(kFull - 1));
    PutU16(readBack, unsigned(config.size()));
    for (std::byte b : config) readBack.push_back(std::to_integer<std::uint8_t>(b));
    vexo_fuzz::WriteSeed(root / "tpx3_direct", "read-back", readBack);

    // The sorted target ignores the mode byte and reads no parameters of its own, so the mode is 0
    // and the parameters are empty.
    vexo_fuzz::WriteSeed(root / "tpx3_sorted", "one-shutter", Seed(0, kFull, {}, {two[0]}));
    // The target's pipeline stops at the end of the first shutter, so the second one covers
    // buffers that arrive after the stop.
    vexo_fuzz::WriteSeed(root / "tpx3_sorted", "two-shutters", Seed(0, kFull, {}, two));

    // Bins of 250 ticks (in sixteenths), 8 a line, two lines; and one bin as wide as time.
    Bytes scan;
    for (int i = 0; i < 8; ++i) scan.push_back(std::uint8_t((16 * 250) >> (8 * i)));
    scan.push_back(7);
    scan.push_back(2);
    Bytes wide(8, 0xFF);
    wide.push_back(0);
    wide.push_back(1);
    for (std::uint8_t mode = 0; mode < 3; ++mode) {
        const std::string name = std::to_string(mode);
        vexo_fuzz::WriteSeed(root / "tpx3_binned", "mode-" + name, Seed(mode, kFull, scan, two));
        vexo_fuzz::WriteSeed(root / "tpx3_binned", "wide-" + name, Seed(mode, kFull, wide, {two[0]}));
    }

    Bytes frames{0};
    // The target multiplies the code by 4 and adds the next byte modulo 4: 32,768 * 4 + 0 =
    // 131,072 bytes.
    PutU16(frames, 32'768);  // one frame
    frames.push_back(0);
    PutU16(frames, 10);
    frames.push_back(3);
    PutU16(frames, 0xFFFF);
    vexo_fuzz::WriteSeed(root / "tpx_frames", "counting", frames);
    // Bit 0 of the first byte chooses the handler; the rest of the seed is the same for both.
    frames[0] = 1;
    vexo_fuzz::WriteSeed(root / "tpx_frames", "read-back", frames);
    return 0;
}

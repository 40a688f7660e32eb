// Writes the transport fuzzers' seed corpus: sound and damaged FX3 boot images (behind the
// byte that picks the packet size), and monitor transfers.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fx3_image_builder.hpp"
#include "seed_files.hpp"

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

namespace {

// Packs one ten-byte record: index, flags, the value's raw float bits, then the timestamp. Int
// monitors get a float too, because the reader converts it.
Bytes Record(unsigned index, unsigned flags, float value, std::uint32_t timestamp) {
    Bytes r{static_cast<unsigned char>(index), static_cast<unsigned char>(flags)};
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    vexo_test::PutU32(r, bits);
    vexo_test::PutU32(r, timestamp);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path root = vexo_fuzz::CorpusRoot(argc, argv);
    // The byte put in front is consumed by the fuzzer, which looks at its lowest bit: 0 gives
    // pieces of 64 bytes, 1 gives 512.
    auto image = [&](const std::string& name, unsigned char piece, Bytes bytes) {
        bytes.insert(bytes.begin(), piece);
        vexo_fuzz::WriteSeed(root / "fx3_boot_image", name, bytes);
    };
    using vexo_test::BuildFx3Image;
    using vexo_test::Words;
    image("two-sections", 0, BuildFx3Image({{0x40000000, Words(40)}, {0x40008000, Words(3)}}, 0x40000010));
    image("large-pieces", 1, BuildFx3Image({{0x40000000, Words(300)}}, 0x40000000));
    image("no-entry", 0, BuildFx3Image({{0x100, Words(2)}}, 0));
    auto badSum = BuildFx3Image({{0x40000000, Words(5)}}, 0x40000000);
    // Flipping one bit of the last byte leaves the rest of the image as built.
    badSum.back() ^= 1;
    image("bad-checksum", 0, badSum);
    image("new-vid-pid", 0, {'C', 'Y', 0x1C, 0xB2, 0x34, 0x12, 0xB4, 0x04});
    image("no-code", 0, BuildFx3Image({{0x40000000, Words(2)}}, 0x40000000, 0x1D));

    Bytes monitor;
    // By the fuzzer's mapper: float 1.5; int -7 with warning and error; unavailable; int clamped
    // to 2147483647 with a warning; an unknown index; a record without the valid bit 0x08.
    for (const Bytes& r : {Record(0, 0x09, 1.5f, 10), Record(1, 0x0F, -7.9f, 11), Record(2, 0x08, 0, 12),
                           Record(3, 0x0B, 3e9f, 13), Record(9, 0x09, 1, 14), Record(1, 0x01, 2, 15)})
        monitor.insert(monitor.end(), r.begin(), r.end());
    vexo_fuzz::WriteSeed(root / "monitor_records", "six", monitor);
    // 57 of 60 bytes remain: five whole records and seven bytes of the sixth.
    monitor.resize(monitor.size() - 3);
    vexo_fuzz::WriteSeed(root / "monitor_records", "partial", monitor);
    return 0;
}

// The three binned modes on their parallel pipeline, with scan parameters from the input (bin widths up to the whole time range, 1 to 8 bins a line, 0 to 4 lines):
// buffers of any size in a row, until the last buffer of the scan's last line stops it.
//
// Properties: a scan of data and control packets fails only when a line's first buffer has
// data but no control packet (an empty one is an empty line); each delivery offers its mode's
// views, of one length; in the packets mode the
// descriptors tile the records and each bin's records add up to its hit count and ToT sum;
// no more hits are binned than data packets were admitted; a scan whose every line ended
// without a failure delivers every line's bins.
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "Tpx3Pipeline/bin/scan_parameters.hpp"
#include "handler_fuzzing.hpp"
#include "vexo/acquisition_metadata.h"
#include "vexo/acquisition_tpx3.h"
#include "vexo_pipeline/data_factories.hpp"

namespace {

using namespace vexo_fuzz;
using F = vexo_pipeline::Tpx3DataFactory;
using Tpx3Pipeline::Binning::ScanParameters;

enum class Kind { kCounts, kItots, kPackets };

// Checks one delivery's views; returns its bins and the hits they hold (the ToT sums for the
// ToT-sums mode, which has no counts).
std::size_t CheckBins(const Seen& s, Kind kind, std::uint64_t& hits) {
    if (s.raw || s.shutter || s.hasVectors || s.hasFrames) VEXO_FUZZ_FAIL("views of another mode");
    if (s.hasCounts != (kind != Kind::kItots) || s.hasItots != (kind != Kind::kCounts) ||
        s.hasDescriptors != (kind == Kind::kPackets))
        VEXO_FUZZ_FAIL("views against the binned mode");
    const std::size_t bins = kind == Kind::kItots ? s.itotCount : s.countCount;
    if ((s.hasItots && s.itotCount != bins) || (s.hasDescriptors && s.descriptorCount != bins))
        VEXO_FUZZ_FAIL("views of one delivery differ in their bin counts");
    for (std::size_t b = 0; s.hasCounts && b < bins; ++b) hits += s.counts[b];
    if (kind != Kind::kPackets) return bins;
    const auto* d = static_cast<const binning_metadata_struct*>(s.descriptors);
    const auto* r = static_cast<const binned_dd_toa_tot_struct*>(s.records);
    std::size_t offset = 0;
    for (std::size_t b = 0; b < bins; ++b) {
        if (d[b].offset != offset) VEXO_FUZZ_FAIL("descriptors do not tile the records");
        std::uint32_t count = 0, itot = 0;
        for (std::uint32_t i = 0; i < d[b].packet_count; ++i) {
            if (offset + i >= s.recordCount) VEXO_FUZZ_FAIL("a descriptor reaches past the records");
            count += r[offset + i].count;
            itot += r[offset + i].itot;
        }
        if (count != std::uint32_t(s.counts[b]) || itot != std::uint32_t(s.itots[b]))
            VEXO_FUZZ_FAIL("a bin's records do not add up to its totals");
        offset += d[b].packet_count;
    }
    if (offset != s.recordCount) VEXO_FUZZ_FAIL("records outside every bin");
    return bins;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const Header header = ReadHeader(in);
    ScanParameters scan;
    scan.binWidth = in.U64();
    scan.binsPerLine = 1 + in.Byte() % 8;
    scan.lineCount = in.Byte() % 5;
    const Kind kind = static_cast<Kind>(header.mode % 3);

    Deliveries guard;
    std::size_t bins = 0;  // recorded through `guard`, as are the hits
    std::uint64_t hits = 0;
    vexo_pipeline::DataCallback callback = [&](vexo_sdkcpp::IAcquisitionData& d) {
        const Seen seen = ReadEverything(d, Layout{kind == Kind::kPackets ? sizeof(binned_dd_toa_tot_struct) : 0});
        std::uint64_t h = 0;
        const std::size_t b = CheckBins(seen, kind, h);
        guard.Record([&] {
            bins += b;
            hits += h;
        });
    };
    std::shared_ptr<vexo_pipeline::ITpx3DataHandler> handler;
    try {
        switch (kind) {
        case Kind::kCounts:
            handler = F::CreateTpx3BinnedCountSumsHandler(callback, scan, header.fullTransferBytes);
            break;
        case Kind::kItots:
            handler = F::CreateTpx3BinnedItotSumsHandler(callback, scan, header.fullTransferBytes);
            break;
        case Kind::kPackets:
            handler = F::CreateTpx3BinnedPacketsHandler(callback, scan, header.fullTransferBytes);
            break;
        }
    } catch (const std::invalid_argument&) {
        return 0;  // a scan the binning refuses
    }

    std::size_t lines = 0, dataPackets = 0;
    Prediction prediction(header);
    while (auto buffer = NextBuffer(in, header)) {
        const bool last = buffer->size < header.fullTransferBytes;
        if (lines < scan.lineCount) {
            dataPackets += buffer->census.types[0];
            prediction.Next(buffer->census, last);
            if (last) ++lines;
        }
        Feed(*handler, *buffer);
    }
    const bool failed = guard.Release(handler);
    if (kind != Kind::kItots && hits > dataPackets) VEXO_FUZZ_FAIL("more hits binned than data packets admitted");
    if (lines == scan.lineCount && prediction.Known() && failed != prediction.Failure())
        VEXO_FUZZ_FAIL("the scan failed, or not, against its lines' control packets");
    if (lines == scan.lineCount && !failed && bins != std::size_t(scan.lineCount) * scan.binsPerLine)
        VEXO_FUZZ_FAIL("a complete scan without failures lost bins");
    return 0;
}

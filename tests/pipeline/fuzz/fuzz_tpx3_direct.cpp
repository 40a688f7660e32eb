// The Timepix3 modes that decode on the calling thread: data-driven records and columns, the
// four sequential modes and the pixel-configuration read-back, fed buffers of any size in a
// row (the data-driven decoder keeps its state across them until a last buffer).
//
// Properties: a failed buffer is not delivered; a delivered one shows its own buffer as raw
// content and no more records than complete packets; the data-driven modes deliver one record
// per data packet with the shutter start and TDC times, and the read-back one per
// configuration packet; a data-driven delivery carries the time of its shutter's first control
// packet, a shutter ending with its last buffer whether that failed or not.
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

#include "handler_fuzzing.hpp"
#include "vexo/acquisition_tpx3.h"
#include "vexo_pipeline/data_factories.hpp"

namespace {

using namespace vexo_fuzz;
using F = vexo_pipeline::Tpx3DataFactory;

struct Mode {
    std::shared_ptr<vexo_pipeline::ITpx3DataHandler> (*create)(vexo_pipeline::DataCallback, int);
    Layout layout;
    bool dataDriven;
    bool readBack;
};

template <auto Create>
std::shared_ptr<vexo_pipeline::ITpx3DataHandler> Stateless(vexo_pipeline::DataCallback callback, int) {
    return Create(std::move(callback));
}

const Mode kModes[] = {
    {&F::CreateTpx3DdToaTotHandler, {sizeof(toa_tot_struct)}, true, false},
    {&F::CreateTpx3DdToaTotVecHandler, {0, 4, 8, 2}, true, false},
    {&Stateless<&F::CreateTpx3SeqToaTotHandler>, {sizeof(toa_tot_struct)}, false, false},
    {&Stateless<&F::CreateTpx3SeqToaTotVecHandler>, {0, 4, 4, 2}, false, false},
    {&Stateless<&F::CreateTpx3SeqItotEventHandler>, {sizeof(itot_event_struct)}, false, false},
    {&Stateless<&F::CreateTpx3SeqItotEventVecHandler>, {0, 4, 0, 0, 2, 2}, false, false},
    {&Stateless<&F::CreateTpx3PixelConfReadbackHandler>, {0, 4, 0, 0, 0, 0, 1}, false, true},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const Header header = ReadHeader(in);
    const Mode& mode = kModes[header.mode % std::size(kModes)];

    int deliveries = 0;
    Seen seen;
    auto handler = mode.create([&](vexo_sdkcpp::IAcquisitionData& d) {
        ++deliveries;
        seen = ReadEverything(d, mode.layout);
    }, header.fullTransferBytes);

    ShutterModel shutters;
    while (auto buffer = NextBuffer(in, header)) {
        const void* raw = buffer->data.get();
        const int bytes = buffer->size;
        const Census census = buffer->census;
        const auto shutter = shutters.Next(census, bytes < header.fullTransferBytes, false);
        const int before = deliveries;
        try {
            handler->OnData(std::move(buffer->data), bytes);
        } catch (const std::exception&) {
            if (deliveries != before) VEXO_FUZZ_FAIL("a failed buffer was delivered");
            // Only the packet types fail a tame buffer's decoding after its shutter start.
            if (mode.dataDriven && header.tame && shutter.known && shutter.found)
                VEXO_FUZZ_FAIL("a buffer of data and control packets failed");
            continue;
        }
        if (mode.dataDriven && shutter.known && (!shutter.found || seen.shutterStart != shutter.start))
            VEXO_FUZZ_FAIL("the shutter start is not the shutter's first control packet");
        if (deliveries != before + 1) VEXO_FUZZ_FAIL("a buffer was not delivered exactly once");
        if (!seen.raw || seen.rawData != raw || seen.rawSize != std::size_t(bytes))
            VEXO_FUZZ_FAIL("the raw content is not the received buffer");
        const std::size_t delivered = mode.layout.record ? seen.recordCount : seen.vectorLength;
        if (delivered > census.packets) VEXO_FUZZ_FAIL("more records than packets");
        if (mode.layout.record == 0 && !seen.hasVectors) VEXO_FUZZ_FAIL("columns not offered");
        if (seen.shutter != mode.dataDriven) VEXO_FUZZ_FAIL("shutter metadata against the mode");
        if (mode.dataDriven && delivered != census.types[0])
            VEXO_FUZZ_FAIL("a data-driven delivery is not one record per data packet");
        if (mode.readBack && delivered != census.types[1])
            VEXO_FUZZ_FAIL("the read-back is not one entry per configuration packet");
        if (seen.hasCounts || seen.hasItots || seen.hasDescriptors || seen.hasFrames)
            VEXO_FUZZ_FAIL("a view of another mode was offered");
    }
    return 0;
}

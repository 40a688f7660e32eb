// The time-sorted mode on its parallel pipeline: buffers of any size in a row, until the first
// last buffer stops it; the rest are released unused.
//
// Properties: a shutter of data and control packets fails only when its first buffer has no
// control packet; each delivery is in time order; nothing comes after the stop; without a failure
// every data packet of the admitted buffers is delivered exactly once, one delivery per
// admitted buffer and one for the stop.
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "handler_fuzzing.hpp"
#include "vexo/acquisition_tpx3.h"
#include "vexo_pipeline/data_factories.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vexo_fuzz;
    Input in(data, size);
    const Header header = ReadHeader(in);

    Deliveries guard;
    std::size_t deliveries = 0, records = 0;  // recorded through `guard`
    std::shared_ptr<vexo_pipeline::ITpx3DataHandler> handler =
        vexo_pipeline::Tpx3DataFactory::CreateTpx3SortedDdToaTotHandler(
        [&](vexo_sdkcpp::IAcquisitionData& d) {
            const Seen seen = ReadEverything(d, Layout{sizeof(toa_tot_struct)});
            if (seen.raw || !seen.shutter || seen.hasVectors || seen.hasCounts || seen.hasFrames)
                VEXO_FUZZ_FAIL("views against the sorted mode");
            const auto* r = static_cast<const toa_tot_struct*>(seen.records);
            for (std::size_t i = 1; i < seen.recordCount; ++i)
                if (r[i].toa < r[i - 1].toa) VEXO_FUZZ_FAIL("a delivery out of time order");
            guard.Record([&] {
                ++deliveries;
                records += seen.recordCount;
            });
        },
        header.fullTransferBytes);

    std::size_t admitted = 0, dataPackets = 0;
    bool ended = false;
    Prediction prediction(header);
    while (auto buffer = NextBuffer(in, header)) {
        const bool last = buffer->size < header.fullTransferBytes;
        if (!ended) {
            ++admitted;
            dataPackets += buffer->census.types[0];
            prediction.Next(buffer->census, last);
        }
        ended = ended || last;
        Feed(*handler, *buffer);
    }
    const bool failed = guard.Release(handler);
    if (records > dataPackets) VEXO_FUZZ_FAIL("more records than data packets");
    if (ended && prediction.Known() && failed != prediction.Failure())
        VEXO_FUZZ_FAIL("the shutter failed, or not, against its control packets");
    if (ended && !failed) {
        if (records != dataPackets) VEXO_FUZZ_FAIL("data packets lost or repeated");
        if (deliveries != admitted + 1) VEXO_FUZZ_FAIL("not one delivery per admitted buffer and the stop");
    }
    return 0;
}

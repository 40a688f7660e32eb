// The Timepix frame handlers (counting and configuration read-back): buffers of any size, up
// to two frames and a bit, missing ones of size 0 among them.
//
// Properties: each buffer is delivered once, as its raw content and its whole frames only.
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "handler_fuzzing.hpp"
#include "vexo_pipeline/data_factories.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vexo_fuzz;
    Input in(data, size);
    const bool readBack = (in.Byte() & 1) != 0;
    int deliveries = 0;
    Seen seen;
    auto callback = [&](vexo_sdkcpp::IAcquisitionData& d) {
        ++deliveries;
        seen = ReadEverything(d, Layout{});
    };
    auto handler = readBack ? vexo_pipeline::TpxDataFactory::CreateTpxPixelConfReadbackHandler(callback)
                            : vexo_pipeline::TpxDataFactory::CreateTpxSeqCountingHandler(callback);
    while (!in.Empty()) {
        const std::uint16_t code = in.U16();
        // A multiple of 4 bytes up to 262,140: frames are 131,072 bytes, fuzz inputs small.
        const std::size_t bytes = code == 0xFFFF ? 0 : std::size_t{code} * 4 + in.Byte() % 4;
        std::unique_ptr<std::byte[]> buffer;
        if (code != 0xFFFF) {
            buffer = std::make_unique<std::byte[]>(bytes);  // zero beyond what the input has
            const std::uint8_t* from = nullptr;
            const std::size_t n = in.Take(bytes, from);
            if (n > 0) std::memcpy(buffer.get(), from, n);
        }
        const int before = deliveries;
        try {
            handler->OnData(buffer.get(), int(bytes));
        } catch (const std::exception&) {
            VEXO_FUZZ_FAIL("a buffer of a valid size was refused");
        }
        if (deliveries != before + 1) VEXO_FUZZ_FAIL("a buffer was not delivered exactly once");
        if (!seen.raw || seen.rawData != buffer.get() || seen.rawSize != bytes)
            VEXO_FUZZ_FAIL("the raw content is not the received buffer");
        if (!seen.hasFrames || seen.frames != bytes / 131'072) VEXO_FUZZ_FAIL("not the whole frames");
        if (seen.hasVectors || seen.shutter || seen.hasCounts || seen.hasItots || seen.hasDescriptors)
            VEXO_FUZZ_FAIL("a view of another mode was offered");
    }
    return 0;
}

// The handler factories: device models pick the creator of the selected acquisition mode.
// Creators of the sorted and binned modes start the handler's own threads.
#pragma once

#include <memory>

#include "vexo_pipeline/data_handlers.hpp"

namespace Tpx3Pipeline::Binning {
struct ScanParameters;
}

namespace vexo_pipeline {

class Tpx3DataFactory {
public:
    // `fullTransferBytes`: the full-transfer size of the stream that feeds the handler; a
    // shorter buffer is the last one of a shutter.
    static std::shared_ptr<ITpx3DataHandler> CreateTpx3DdToaTotHandler(
        DataCallback callback, int fullTransferBytes = kTpx3FullTransferBytes);
    static std::shared_ptr<ITpx3DataHandler> CreateTpx3DdToaTotVecHandler(
        DataCallback callback, int fullTransferBytes = kTpx3FullTransferBytes);
    static std::shared_ptr<ITpx3DataHandler> CreateTpx3SortedDdToaTotHandler(
        DataCallback callback, int fullTransferBytes = kTpx3FullTransferBytes);
    static std::shared_ptr<ITpx3DataHandler> CreateTpx3BinnedPacketsHandler(
        DataCallback callback, const Tpx3Pipeline::Binning::ScanParameters& parameters,
        int fullTransferBytes = kTpx3FullTransferBytes);
    static std::shared_ptr<ITpx3DataHandler> CreateTpx3BinnedCountSumsHandler(
        DataCallback callback, const Tpx3Pipeline::Binning::ScanParameters& parameters,
        int fullTransferBytes = kTpx3FullTransferBytes);
    static std::shared_ptr<ITpx3DataHandler> CreateTpx3BinnedItotSumsHandler(
        DataCallback callback, const Tpx3Pipeline::Binning::ScanParameters& parameters,
        int fullTransferBytes = kTpx3FullTransferBytes);
    static std::shared_ptr<ITpx3DataHandler> CreateTpx3SeqToaTotHandler(DataCallback callback);
    static std::shared_ptr<ITpx3DataHandler> CreateTpx3SeqToaTotVecHandler(DataCallback callback);
    static std::shared_ptr<ITpx3DataHandler> CreateTpx3SeqItotEventHandler(DataCallback callback);
    static std::shared_ptr<ITpx3DataHandler> CreateTpx3SeqItotEventVecHandler(DataCallback callback);
    static std::shared_ptr<ITpx3DataHandler> CreateTpx3PixelConfReadbackHandler(DataCallback callback);

    // While the returned handle lives, the received buffers and decoded arrays that
    // acquisitions release stay cached for the next acquisition (up to the caches' limits)
    // instead of going back to the system when the acquisition ends. A device model holds
    // one while its device is open.
    static std::shared_ptr<void> KeepAcquisitionMemoryWarm();
};

class TpxDataFactory {
public:
    // The second family's one acquisition mode, "0:tpx-medipix".
    static std::shared_ptr<ITpx1DataHandler> CreateTpxSeqCountingHandler(DataCallback callback);
    // The second family's configuration-matrix read-back.
    static std::shared_ptr<ITpx1DataHandler> CreateTpxPixelConfReadbackHandler(DataCallback callback);
};

}  // namespace vexo_pipeline

// The common entry of every data-driven handler (direct, sorted and binned): it decides
// whether a buffer is the last one of a shutter and hands it on with that flag.
#pragma once

#include <stdexcept>
#include <utility>

#include "vexo_pipeline/data_handlers.hpp"

namespace vexo_pipeline {

// `Derived` provides OnDataImpl(DataBuffer buffer, int size, bool last), public or private
// with this base as a friend. Whatever part of the buffer OnDataImpl does not keep is freed
// by the buffer's own deleter when it returns or throws.
template <typename Derived>
class Tpx3DdToaTotHandlerBase : public ITpx3DataHandler {
public:
    void OnData(DataBuffer buffer, int size) final {
        // A stream fills its full transfers; a shorter one is the device's end of the shutter.
        const bool last = size < fullTransferBytes_;
        static_cast<Derived&>(*this).OnDataImpl(std::move(buffer), size, last);
    }

    int FullTransferBytes() const noexcept { return fullTransferBytes_; }

protected:
    explicit Tpx3DdToaTotHandlerBase(int fullTransferBytes = kTpx3FullTransferBytes)
        : fullTransferBytes_(fullTransferBytes) {
        if (fullTransferBytes <= 0) throw std::invalid_argument("Full transfer size must be positive");
    }

private:
    const int fullTransferBytes_;
};

}  // namespace vexo_pipeline

// The second family's handler: received Timepix frames go to the data callback as they are.
#pragma once

#include <cstddef>
#include <utility>

#include "vexo_pipeline/data_handlers.hpp"

namespace vexo_pipeline {

// One frame: 256 x 256 counters of 16 bits.
inline constexpr std::size_t kTpxFrameBytes = 131'072;

class TpxFrameHandler final : public ITpx1DataHandler {
public:
    explicit TpxFrameHandler(DataCallback callback) : callback_(std::move(callback)) {}
    void OnData(std::byte* data, int size) override;

private:
    DataCallback callback_;
};

}  // namespace vexo_pipeline

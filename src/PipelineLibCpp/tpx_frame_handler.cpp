/*
 * Wraps each received buffer, undecoded, in a provider that offers the same bytes as raw content
 * and as frames, and passes it to the data callback.
 */
#include "tpx_frame_handler.hpp"

#include "buffer_checks.hpp"
#include "vexo_sdkcpp/acquisition.hpp"

namespace vexo_pipeline {

namespace {

class TpxFrameProvider final : public vexo_sdkcpp::IAcquisitionData, public vexo_sdkcpp::ITpxAcquisitionFrameData {
public:
    TpxFrameProvider(const std::byte* data, int size)
        : data_(data), size_(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(size))) {}

    std::pair<const void*, std::size_t> GetRawContent() override { return {data_, size_}; }
    vexo_sdkcpp::ITpxAcquisitionFrameData& GetTpx1AcqFrameDataImpl() override { return *this; }
    // Whole frames only; a partial one stays visible through the raw content.
    std::size_t GetTpxFrameCount() const override { return size_ >> 17; }
    const void* GetTpxFrames() const override { return data_; }

private:
    const std::byte* data_;
    std::size_t size_;
};

// Ties the shift in GetTpxFrameCount to the frame size: 300,000 bytes give 2 frames, with 37,856
// bytes left over.
static_assert(kTpxFrameBytes == std::size_t{1} << 17);

}  // namespace

void TpxFrameHandler::OnData(std::byte* data, int size) {
    detail::CheckBuffer(data, size);
    // Lives on the stack and copies nothing.
    TpxFrameProvider provider(data, size);
    callback_(provider);
}

}  // namespace vexo_pipeline

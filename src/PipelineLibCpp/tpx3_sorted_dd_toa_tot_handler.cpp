#include "tpx3_sorted_dd_toa_tot_handler.hpp"

#include <utility>

#include "buffer_checks.hpp"
#include "tpx3_providers.hpp"

namespace vexo_pipeline {

namespace {

using Tpx3Pipeline::Common::SortToasFinalOutput;

// One released block: one received buffer's worth of packets, in time order with the
// blocks delivered before and after it.
class Tpx3SortedDdToaTotProvider final : public detail::NoRawContentPart,
                                         public detail::RecordsPart,
                                         public detail::ShutterPart {
public:
    explicit Tpx3SortedDdToaTotProvider(const SortToasFinalOutput& output)
        : RecordsPart(output.view), ShutterPart(output.view) {}
};

}  // namespace

Tpx3SortedDdToaTotHandler::Tpx3SortedDdToaTotHandler(DataCallback callback, int fullTransferBytes)
    : Tpx3DdToaTotHandlerBase(fullTransferBytes),
      callback_(std::move(callback)),
      runner_(Tpx3Pipeline::DdToaTotFactory::CreateToaSortPipeline(detail::FullBlockBytes(fullTransferBytes)), [this](SortToasFinalOutput& output) {
          Tpx3SortedDdToaTotProvider provider(output);
          callback_(provider);
      }) {}

// An acquisition that ends before its shutter's last buffer stops the pipeline here; what
// was queued is still sorted and delivered first.
Tpx3SortedDdToaTotHandler::~Tpx3SortedDdToaTotHandler() { runner_.Stop(); }

void Tpx3SortedDdToaTotHandler::OnDataImpl(DataBuffer buffer, int size, bool last) {
    if (runner_.StopRequested()) return;  // after the shutter's end: released unused
    detail::CheckBuffer(buffer.get(), size);
    runner_.Push(std::move(buffer), size, last);
    if (last) runner_.Stop();
}

}  // namespace vexo_pipeline

#include "tpx3_sorted_dd_toa_tot_handler.hpp"

#include <array>
#include <stdexcept>
#include <utility>
#include <vector>

#include "buffer_checks.hpp"
#include "vexo_sdkcpp/acquisition.hpp"

namespace vexo_pipeline {

namespace {

using Tpx3Pipeline::Common::SortToasFinalOutput;

// One released block: one received buffer's worth of packets, in time order with the
// blocks delivered before and after it.
class Tpx3SortedDdToaTotProvider final : public vexo_sdkcpp::IAcquisitionData,
                                         public vexo_sdkcpp::ITpx3AcqPktData,
                                         public vexo_sdkcpp::IShutterMetaData,
                                         public vexo_sdkcpp::ITdcMetaData {
public:
    explicit Tpx3SortedDdToaTotProvider(const SortToasFinalOutput* output) : output_(output) {}

    std::pair<const void*, std::size_t> GetRawContent() override {
        throw std::runtime_error("Getting raw content in the current acquisition mode is not supported");
    }
    vexo_sdkcpp::ITpx3AcqPktData& GetTpx3AcqPktDataImpl() override { return *this; }
    vexo_sdkcpp::IShutterMetaData& GetShutterMdImpl() override { return *this; }
    vexo_sdkcpp::ITdcMetaData& GetTdcMdImpl() override { return *this; }

    std::size_t GetTpx3PacketCount() const override { return Checked().view.count; }
    const void* GetTpx3Packets() const override { return Checked().view.data(); }
    std::uint64_t GetShutterRisingTimeTicks() const override { return Checked().view.shutterStart; }
    const std::uint64_t* GetTdcToas(int i) const override { return List(i).data(); }
    std::uint64_t GetTdcToasCount(int i) const override { return List(i).size(); }

private:
    const SortToasFinalOutput& Checked() const {
        if (output_ == nullptr) throw std::runtime_error("Invalid pointer to data");
        return *output_;
    }
    // An index outside 0..2, negative ones included, is refused as std::array::at does.
    const std::vector<std::uint64_t>& List(int i) const {
        return Checked().view.tdcToas.at(static_cast<unsigned>(i));
    }

    const SortToasFinalOutput* output_;
};

}  // namespace

Tpx3SortedDdToaTotHandler::Tpx3SortedDdToaTotHandler(DataCallback callback, int fullTransferBytes)
    : Tpx3DdToaTotHandlerBase(fullTransferBytes),
      callback_(std::move(callback)),
      runner_(Tpx3Pipeline::DdToaTotFactory::CreateToaSortPipeline(), [this](SortToasFinalOutput& output) {
          Tpx3SortedDdToaTotProvider provider(&output);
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

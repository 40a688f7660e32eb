#include "tpx3_binned_handler.hpp"

#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tpx3_binned_count_sums_handler.hpp"
#include "tpx3_binned_itot_sums_handler.hpp"
#include "tpx3_binned_packets_handler.hpp"
#include "vexo/acquisition_metadata.h"
#include "vexo/acquisition_tpx3.h"
#include "vexo_log/log.hpp"
#include "vexo_sdkcpp/acquisition.hpp"

namespace vexo_pipeline {

namespace {

namespace bin = Tpx3Pipeline::Binning;

// What each binned mode hands out of the bins of one output: a static function per view it
// offers, giving that view's span. A view the mode does not name is refused like on any
// other provider.
template <typename W>
struct BinnedViews;

template <>
struct BinnedViews<bin::BinWriterCountSums> {
    static std::span<const std::uint64_t> HitCounts(const std::vector<std::uint64_t>& bins) { return bins; }
};

template <>
struct BinnedViews<bin::BinWriterItotSums> {
    static std::span<const std::uint64_t> ItotSums(const std::vector<std::uint64_t>& bins) { return bins; }
};

template <>
struct BinnedViews<bin::BinWriterPackets> {
    static std::span<const std::uint64_t> HitCounts(const bin::BinnedData& bins) { return bins.hitCounts; }
    static std::span<const std::uint64_t> ItotSums(const bin::BinnedData& bins) { return bins.itotSums; }
    static std::span<const binned_dd_toa_tot_struct> Records(const bin::BinnedData& bins) { return bins.records; }
    static std::span<const binning_metadata_struct> BinDescriptors(const bin::BinnedData& bins) {
        return bins.binDescriptors;
    }
};

// The records come with the descriptors that cut them into bins: both views or neither.
template <typename W>
concept OffersHitCounts = requires(const typename W::Container& bins) { BinnedViews<W>::HitCounts(bins); };
template <typename W>
concept OffersItotSums = requires(const typename W::Container& bins) { BinnedViews<W>::ItotSums(bins); };
template <typename W>
concept OffersRecords = requires(const typename W::Container& bins) {
    BinnedViews<W>::Records(bins);
    BinnedViews<W>::BinDescriptors(bins);
};

// One output of a binned mode. It implements every view a binned output can have, and
// hands out as views only those of its mode; the getters of the others are never reached.
template <typename W>
class Tpx3BinnedProvider final : public vexo_sdkcpp::IAcquisitionData,
                                 public vexo_sdkcpp::IBinningMetaData,
                                 public vexo_sdkcpp::ITpx3AcqPktData,
                                 public vexo_sdkcpp::ITpx3AcqBinnedCtrs,
                                 public vexo_sdkcpp::ITpx3AcqBinnedItots {
public:
    using Output = typename Tpx3BinnedHandler<W>::Output;
    using Views = BinnedViews<W>;

    explicit Tpx3BinnedProvider(const Output* output) : output_(output) {}

    std::pair<const void*, std::size_t> GetRawContent() override {
        throw std::runtime_error("Getting raw content in the current acquisition mode is not supported");
    }
    vexo_sdkcpp::ITpx3AcqPktData& GetTpx3AcqPktDataImpl() override {
        return Offer<OffersRecords<W>, ITpx3AcqPktData>();
    }
    vexo_sdkcpp::ITpx3AcqBinnedCtrs& GetTpx3AcqBinnedCtrsImpl() override {
        return Offer<OffersHitCounts<W>, ITpx3AcqBinnedCtrs>();
    }
    vexo_sdkcpp::ITpx3AcqBinnedItots& GetTpx3AcqBinnedItotsImpl() override {
        return Offer<OffersItotSums<W>, ITpx3AcqBinnedItots>();
    }
    vexo_sdkcpp::IBinningMetaData& GetBinningMdImpl() override { return Offer<OffersRecords<W>, IBinningMetaData>(); }

    std::size_t GetTpx3PacketCount() const override { return Records().size(); }
    const void* GetTpx3Packets() const override { return Records().data(); }
    std::size_t GetTpx3BinnedCtrsCount() const override { return HitCounts().size(); }
    const std::uint64_t* GetTpx3BinnedCtrs() const override { return HitCounts().data(); }
    std::size_t GetTpx3BinnedItotsCount() const override { return ItotSums().size(); }
    const std::uint64_t* GetTpx3BinnedItots() const override { return ItotSums().data(); }
    const void* GetBinDescriptors() const override { return BinDescriptors().data(); }
    std::size_t GetBinDescriptorCount() const override { return BinDescriptors().size(); }

private:
    template <bool kOffered, typename View>
    View& Offer() {
        if constexpr (kOffered)
            return *this;
        else
            ThrowUnsupportedInterface();
    }

    const typename W::Container& Bins() const {
        if (output_ == nullptr) throw std::runtime_error("Invalid pointer to data");
        return output_->bins;
    }
    std::span<const binned_dd_toa_tot_struct> Records() const {
        if constexpr (OffersRecords<W>) return Views::Records(Bins());
        return {};
    }
    std::span<const binning_metadata_struct> BinDescriptors() const {
        if constexpr (OffersRecords<W>) return Views::BinDescriptors(Bins());
        return {};
    }
    std::span<const std::uint64_t> HitCounts() const {
        if constexpr (OffersHitCounts<W>) return Views::HitCounts(Bins());
        return {};
    }
    std::span<const std::uint64_t> ItotSums() const {
        if constexpr (OffersItotSums<W>) return Views::ItotSums(Bins());
        return {};
    }

    const Output* output_;
};

}  // namespace

template <typename W>
Tpx3BinnedHandler<W>::Tpx3BinnedHandler(DataCallback callback, const bin::ScanParameters& parameters,
                                        int fullTransferBytes)
    : Tpx3DdToaTotHandlerBase<Tpx3BinnedHandler>(fullTransferBytes),
      callback_(std::move(callback)),
      scanParameters_(parameters),
      runner_(Tpx3Pipeline::DdToaTotFactory::CreateBinningPipeline<W>(parameters), [this](Output& output) {
          Deliver(callback_, output);
          if constexpr (requires(W& w) { w.Recycle(std::move(output.bins)); })
              std::get<3>(runner_.GetPipeline().GetSteps()).Writer().Recycle(std::move(output.bins));
      }) {}

template <typename W>
Tpx3BinnedHandler<W>::~Tpx3BinnedHandler() {
    const bool running = !(runner_.PipelineFinished() && runner_.DeliveryFinished());
    if (running) StopDataPipeline();
    if (!running && Successful()) return;
    VEXO_LOG_INFO("Binning {0}, processed {1:d} out of {2:d} lines.", Successful() ? "SUCCESSFUL" : "FAILED",
                  ProcessedLines(), scanParameters_.lineCount);
}

template <typename W>
void Tpx3BinnedHandler<W>::Deliver(DataCallback& callback, Output& output) {
    Tpx3BinnedProvider<W> provider(&output);
    callback(provider);
}

template class Tpx3BinnedHandler<bin::BinWriterCountSums>;
template class Tpx3BinnedHandler<bin::BinWriterItotSums>;
template class Tpx3BinnedHandler<bin::BinWriterPackets>;

}  // namespace vexo_pipeline

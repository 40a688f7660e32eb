/*
 * Decodes each received buffer within the OnData call and runs the callback before returning,
 * either with packet records or with separate arrays for address, ToA and ToT. The base class sets
 * the last flag; OnDataImpl then checks the buffer, decodes it with logic_, resets logic_ at the
 * end of a shutter and calls back with a provider on the stack. The decoder object is kept from
 * buffer to buffer, so buffers must arrive in stream order. Exceptions from the check, the decoder
 * or the callback leave through OnData to its caller.
 */
#include "tpx3_dd_toa_tot_handlers.hpp"

#include <array>
#include <stdexcept>
#include <utility>

#include "buffer_checks.hpp"
#include "vexo_sdkcpp/acquisition.hpp"

namespace vexo_pipeline {

namespace {

namespace dd = Tpx3Pipeline::RawPacketConverter::DdToaTot;

// Shared by both providers, so that a missing view gives the same exception from either one.
template <typename View>
const View& Checked(const View* view) {
    if (view == nullptr) throw std::runtime_error("Invalid pointer to data");
    return *view;
}

// An index outside 0..2, negative ones included, is refused as std::array::at refuses it.
const std::vector<std::uint64_t>& TdcList(const std::array<std::vector<std::uint64_t>, 3>& lists, int i) {
    // The cast turns -1 into 4294967295, which at() rejects with std::out_of_range just as it
    // rejects 3.
    return lists.at(static_cast<unsigned>(i));
}

class Tpx3DdToaTotProvider final : public vexo_sdkcpp::IAcquisitionData,
                                   public vexo_sdkcpp::ITpx3AcqPktData,
                                   public vexo_sdkcpp::IShutterMetaData,
                                   public vexo_sdkcpp::ITdcMetaData {
public:
    Tpx3DdToaTotProvider(const std::byte* raw, int size, const dd::PacketView* view)
        : raw_(raw), size_(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(size))), view_(view) {}

    // Raw content can be offered in these modes because OnDataImpl still owns the received buffer
    // while the callback runs.
    std::pair<const void*, std::size_t> GetRawContent() override { return {raw_, size_}; }
    vexo_sdkcpp::ITpx3AcqPktData& GetTpx3AcqPktDataImpl() override { return *this; }
    vexo_sdkcpp::IShutterMetaData& GetShutterMdImpl() override { return *this; }
    vexo_sdkcpp::ITdcMetaData& GetTdcMdImpl() override { return *this; }

    std::size_t GetTpx3PacketCount() const override { return Checked(view_).count; }
    const void* GetTpx3Packets() const override { return Checked(view_).data(); }
    std::uint64_t GetShutterRisingTimeTicks() const override { return Checked(view_).shutterStart; }
    const std::uint64_t* GetTdcToas(int i) const override { return TdcList(Checked(view_).tdcToas, i).data(); }
    std::uint64_t GetTdcToasCount(int i) const override { return TdcList(Checked(view_).tdcToas, i).size(); }

private:
    const std::byte* raw_;
    std::size_t size_;
    const dd::PacketView* view_;
};

class Tpx3DdToaTotVecProvider final : public vexo_sdkcpp::IAcquisitionData,
                                      public vexo_sdkcpp::ITpx3AcqVecData,
                                      public vexo_sdkcpp::IShutterMetaData,
                                      public vexo_sdkcpp::ITdcMetaData {
public:
    // The view comes first here, while the packet provider above takes it last.
    Tpx3DdToaTotVecProvider(const dd::VectorView* view, const std::byte* raw, int size)
        : view_(view), raw_(raw), size_(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(size))) {}

    std::pair<const void*, std::size_t> GetRawContent() override { return {raw_, size_}; }
    vexo_sdkcpp::ITpx3AcqVecData& GetTpx3AcqVecDataImpl() override { return *this; }
    vexo_sdkcpp::IShutterMetaData& GetShutterMdImpl() override { return *this; }
    vexo_sdkcpp::ITdcMetaData& GetTdcMdImpl() override { return *this; }

    // One length serves the address, ToA and ToT arrays. It is taken from the view's own length
    // field and not from an array's size, so readers should stop at this length.
    std::size_t GetTpx3VectorLength() const override { return Checked(view_).vectors.length; }
    const void* GetTpx3PixelAddressVector() const override { return Checked(view_).vectors.address.data(); }
    const void* GetTpx3ToaVector() const override { return Checked(view_).vectors.toa.data(); }
    const void* GetTpx3TotVector() const override { return Checked(view_).vectors.tot.data(); }
    // This mode has no such array, and null says so even when the vector length is above zero.
    // Checked is called for its exception only, so that a missing view is reported here as in the
    // other getters.
    const void* GetTpx3ItotVector() const override {
        Checked(view_);
        return nullptr;
    }
    const void* GetTpx3EventVector() const override {
        Checked(view_);
        return nullptr;
    }
    const void* GetTpx3PixelConfVector() const override {
        Checked(view_);
        return nullptr;
    }
    std::uint64_t GetShutterRisingTimeTicks() const override { return Checked(view_).shutterStart; }
    const std::uint64_t* GetTdcToas(int i) const override { return TdcList(Checked(view_).tdcToas, i).data(); }
    std::uint64_t GetTdcToasCount(int i) const override { return TdcList(Checked(view_).tdcToas, i).size(); }

private:
    const dd::VectorView* view_;
    const std::byte* raw_;
    std::size_t size_;
};

}  // namespace

Tpx3DdToaTotHandler::Tpx3DdToaTotHandler(DataCallback callback, int fullTransferBytes)
    : Tpx3DdToaTotHandlerBase(fullTransferBytes), callback_(std::move(callback)) {}

// The buffer parameter owns the memory until this method returns or throws, so the pointers given
// to the callback end with the call.
void Tpx3DdToaTotHandler::OnDataImpl(DataBuffer buffer, int size, bool last) {
    const std::byte* data = buffer.get();
    detail::CheckBuffer(data, size);
    const dd::PacketView view = logic_.ProcessTpx3Packets(data, data + size);
    // A failed decode above leaves the state as it is, even for a last buffer.
    if (last) logic_.Reset();
    // For a last buffer the decoder has already been reset, so whatever the view refers to must
    // survive Reset. In return, a callback that throws cannot leave the old shutter's state behind
    // for the next one.
    Tpx3DdToaTotProvider provider(data, size, &view);
    callback_(provider);
}

Tpx3DdToaTotVecHandler::Tpx3DdToaTotVecHandler(DataCallback callback, int fullTransferBytes)
    : Tpx3DdToaTotHandlerBase(fullTransferBytes), callback_(std::move(callback)) {}

void Tpx3DdToaTotVecHandler::OnDataImpl(DataBuffer buffer, int size, bool last) {
    const std::byte* data = buffer.get();
    detail::CheckBuffer(data, size);
    const dd::VectorView view = logic_.ProcessTpx3Packets(data, data + size);
    // The reset stays between decoding and callback, as in the packet handler: earlier it would
    // lose the state this buffer needs, later a throwing callback would skip it.
    if (last) logic_.Reset();
    Tpx3DdToaTotVecProvider provider(&view, data, size);
    callback_(provider);
}

}  // namespace vexo_pipeline

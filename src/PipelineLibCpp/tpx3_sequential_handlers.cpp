/*
 * Decodes each received buffer on the calling thread and hands the result to the data callback
 * before OnData returns. The OnData methods differ only in the decoder and provider types they
 * pass to DecodeAndDeliver, which checks the buffer, decodes it into a view, wraps the view and
 * calls back. The providers point into the view and the raw buffer, so what the callback receives
 * lasts only for that call. Each buffer gets a new decoder, so nothing carries over from one
 * buffer to the next.
 */
#include "tpx3_sequential_handlers.hpp"

#include <stdexcept>
#include <utility>

#include "Tpx3Pipeline/RawPacketConverter/config.hpp"
#include "Tpx3Pipeline/RawPacketConverter/seq_itot_event.hpp"
#include "Tpx3Pipeline/RawPacketConverter/seq_toa_tot.hpp"
#include "buffer_checks.hpp"
#include "vexo_sdkcpp/acquisition.hpp"

namespace vexo_pipeline {

namespace {

namespace rpc = Tpx3Pipeline::RawPacketConverter;

// The null check runs when a getter is called, not when the provider is built, so the raw content
// can be read even without a view.
template <typename View>
const View& Checked(const View* view) {
    if (view == nullptr) throw std::runtime_error("Invalid pointer to data");
    return *view;
}

// The sign is extended, so -1 would become the largest std::size_t; callers must pass a size that
// is not negative.
std::size_t Widened(int size) { return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(size)); }

// Records of one buffer (toa_tot_struct or itot_event_struct layout).
template <typename View>
class RecordProvider final : public vexo_sdkcpp::IAcquisitionData, public vexo_sdkcpp::ITpx3AcqPktData {
public:
    RecordProvider(const View* view, const std::byte* raw, int size) : view_(view), raw_(raw), size_(Widened(size)) {}

    std::pair<const void*, std::size_t> GetRawContent() override { return {raw_, size_}; }
    vexo_sdkcpp::ITpx3AcqPktData& GetTpx3AcqPktDataImpl() override { return *this; }
    std::size_t GetTpx3PacketCount() const override { return Checked(view_).count; }
    const void* GetTpx3Packets() const override { return Checked(view_).data(); }

private:
    // Neither pointer is owned: the view and the buffer must outlive the provider.
    const View* view_;
    const std::byte* raw_;
    std::size_t size_;
};

// The columns a vector view offers; the others are null.
struct Columns {
    std::size_t length = 0;
    const void* address = nullptr;
    const void* toa = nullptr;
    const void* tot = nullptr;
    const void* itot = nullptr;
    const void* event = nullptr;
    const void* config = nullptr;
};

// The values fill Columns by position, and its pointers are all const void*, so a swapped ToA and
// ToT would still compile.
Columns ColumnsOf(const rpc::SeqToaTot::VectorView& v) {
    return {v.vectors.length, v.vectors.address.data(), v.vectors.toa.data(), v.vectors.tot.data()};
}
Columns ColumnsOf(const rpc::SeqItotEvent::VectorView& v) {
    // Only the first two fields are filled here; toa and tot, which come next in Columns, keep
    // their null defaults, so the later columns are set by name.
    Columns c{v.vectors.length, v.vectors.address.data()};
    c.itot = v.vectors.itot.data();
    c.event = v.vectors.event.data();
    return c;
}
Columns ColumnsOf(const rpc::Config::VectorView& v) {
    // This view holds its length and columns directly, not inside a vectors member.
    Columns c{v.length, v.address.data()};
    c.config = v.config.data();
    return c;
}

template <typename View>
class ColumnProvider final : public vexo_sdkcpp::IAcquisitionData, public vexo_sdkcpp::ITpx3AcqVecData {
public:
    ColumnProvider(const View* view, const std::byte* raw, int size) : view_(view), raw_(raw), size_(Widened(size)) {}

    std::pair<const void*, std::size_t> GetRawContent() override { return {raw_, size_}; }
    vexo_sdkcpp::ITpx3AcqVecData& GetTpx3AcqVecDataImpl() override { return *this; }
    std::size_t GetTpx3VectorLength() const override { return Get().length; }
    const void* GetTpx3PixelAddressVector() const override { return Get().address; }
    const void* GetTpx3ToaVector() const override { return Get().toa; }
    const void* GetTpx3TotVector() const override { return Get().tot; }
    const void* GetTpx3ItotVector() const override { return Get().itot; }
    const void* GetTpx3EventVector() const override { return Get().event; }
    const void* GetTpx3PixelConfVector() const override { return Get().config; }

private:
    // Builds the column pointers anew for each getter call; no column data is copied. A column the
    // mode lacks comes back as null with no exception, so the reader must test for it.
    Columns Get() const { return ColumnsOf(Checked(view_)); }

    const View* view_;
    const std::byte* raw_;
    std::size_t size_;
};

using Tpx3SeqToaTotProvider = RecordProvider<rpc::SeqToaTot::PacketView>;
using Tpx3SeqItotEventProvider = RecordProvider<rpc::SeqItotEvent::PacketView>;
using Tpx3SeqToaTotVecProvider = ColumnProvider<rpc::SeqToaTot::VectorView>;
using Tpx3SeqItotEventVecProvider = ColumnProvider<rpc::SeqItotEvent::VectorView>;
using Tpx3PixelConfDataProvider = ColumnProvider<rpc::Config::VectorView>;

// Decode, wrap, call back; the view is released when this returns or throws, and the
// buffer right after, by the caller's parameter.
template <typename Logic, typename Provider>
void DecodeAndDeliver(const DataCallback& callback, const DataBuffer& buffer, int size) {
    const std::byte* data = buffer.get();
    // Must come before data + size is formed and the decoder reads the range.
    detail::CheckBuffer(data, size);
    // If decoding throws, the callback is not called for this buffer.
    const auto view = Logic{}.ProcessTpx3Packets(data, data + size);
    // The provider keeps the address of view, so view has to be declared first and be destroyed
    // last.
    Provider provider(&view, data, size);
    callback(provider);
}

}  // namespace

void Tpx3SeqToaTotHandler::OnData(DataBuffer buffer, int size) {
    DecodeAndDeliver<rpc::SeqToaTot::Logic<rpc::SeqToaTot::PacketPolicy>, Tpx3SeqToaTotProvider>(callback_, buffer,
                                                                                                  size);
}

void Tpx3SeqToaTotVecHandler::OnData(DataBuffer buffer, int size) {
    DecodeAndDeliver<rpc::SeqToaTot::Logic<rpc::SeqToaTot::VectorPolicy>, Tpx3SeqToaTotVecProvider>(callback_, buffer,
                                                                                                     size);
}

void Tpx3SeqItotEventHandler::OnData(DataBuffer buffer, int size) {
    DecodeAndDeliver<rpc::SeqItotEvent::Logic<rpc::SeqItotEvent::PacketPolicy>, Tpx3SeqItotEventProvider>(
        callback_, buffer, size);
}

void Tpx3SeqItotEventVecHandler::OnData(DataBuffer buffer, int size) {
    DecodeAndDeliver<rpc::SeqItotEvent::Logic<rpc::SeqItotEvent::VectorPolicy>, Tpx3SeqItotEventVecProvider>(
        callback_, buffer, size);
}

void Tpx3PixelConfHandler::OnData(DataBuffer buffer, int size) {
    // This mode has columns only: the ToA, ToT, iToT and event getters return null.
    DecodeAndDeliver<rpc::Config::Logic<rpc::Config::VectorPolicy>, Tpx3PixelConfDataProvider>(callback_, buffer, size);
}

}  // namespace vexo_pipeline

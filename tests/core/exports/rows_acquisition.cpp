// Acquisition control on the context and the getters on the acquisition handle.
#include <array>

#include "export_rows.hpp"
#include "vexo/acquisition.h"
#include "vexo/acquisition_metadata.h"
#include "vexo/acquisition_tpx.h"
#include "vexo/acquisition_tpx3.h"

namespace exports_test {
namespace {

using vexo_sdkcpp::IAcquisitionManager;

// Stand-ins for the delivery's buffers; only their addresses travel.
const std::array<uint64_t, 4> g_words{11, 22, 33, 44};
// The address of g_words as const void*, the type in which the untyped getters answer. Checks
// compare this address and never read through it.
const void* const g_data = g_words.data();

// f(acq, unsigned long long* out) from view `getter`, operation op() -> Count.
template <class Count>
Row AcqCount(const char* function, int (*f)(vexo_acq_t*, unsigned long long*), const char* out, const char* getter,
             const char* op, Count answer) {
    // The export first fetches the view and then runs the operation on it, and .calls lists them
    // in that order. The operation has to stay last, because the frame rules take calls.back() as
    // the one to make fail. Taking away the view through .remove gives the missing-interface case.
    return Row{.function = function,
               .on = On::Acquisition,
               .pointers = {out},
               .remove = MissingView(On::Acquisition, getter),
               .arrange = [op = std::string(op), answer](kit::Script& s) { s.Returns(op, answer); },
               .call = OnAcquisition([f](vexo_acq_t* acq, Args& a) { return f(acq, a.Out<unsigned long long>()); }),
               .calls = {std::string(getter) + "()", NoArgumentCall(op)},
               .verify = [answer](const Args& a) {
                   // The script gets the answer in the service's own type Count, while the export
                   // writes an unsigned long long, hence the cast. The shutter row's
                   // 0x1234'5678'9abc needs more than 32 bits, so a value cut short on the way
                   // would fail here.
                   EXPECT_EQ(a.Get<unsigned long long>(0), static_cast<unsigned long long>(answer));
               }};
}

// f(acq, void* out) writing the address that op() returns into the caller's pointer.
Row AcqAddress(const char* function, int (*f)(vexo_acq_t*, void*), const char* out, const char* getter, const char* op) {
    // The export takes its output as plain void*, so the compiler cannot check what it points to.
    // Out<const void*>() supplies room for one pointer, and Get must name the same type to read it
    // back.
    return Row{.function = function,
               .on = On::Acquisition,
               .pointers = {out},
               .remove = MissingView(On::Acquisition, getter),
               .arrange = [op = std::string(op)](kit::Script& s) { s.Returns(op, g_data); },
               .call = OnAcquisition([f](vexo_acq_t* acq, Args& a) { return f(acq, a.Out<const void*>()); }),
               .calls = {std::string(getter) + "()", NoArgumentCall(op)},
               .verify = [](const Args& a) { EXPECT_EQ(a.Get<const void*>(0), g_data); }};
}

// f(acq, uint64_t** out) for the binned counters and sums.
Row AcqWords(const char* function, int (*f)(vexo_acq_t*, uint64_t**), const char* out, const char* getter, const char* op) {
    // The service answers with const uint64_t*, while the export hands out uint64_t*, so the
    // script and the output slot use different types. The check compares addresses only, which
    // works across that difference in const.
    return Row{.function = function,
               .on = On::Acquisition,
               .pointers = {out},
               .remove = MissingView(On::Acquisition, getter),
               .arrange = [op = std::string(op)](kit::Script& s) { s.Returns(op, static_cast<const uint64_t*>(g_words.data())); },
               .call = OnAcquisition([f](vexo_acq_t* acq, Args& a) { return f(acq, a.Out<uint64_t*>()); }),
               .calls = {std::string(getter) + "()", NoArgumentCall(op)},
               .verify = [](const Args& a) { EXPECT_EQ(a.Get<uint64_t*>(0), g_words.data()); }};
}

}  // namespace

// Expands to two arguments, the name as text and the function itself: FN(vexo_acq_begin) becomes
// "vexo_acq_begin", vexo_acq_begin. The name in a row therefore cannot drift from the function it
// calls.
#define FN(f) #f, f

// In each row .pointers names the pointer arguments in parameter order, without the handle or
// context. The frame rules use a name's position to choose which argument is null and which name
// the error text must contain. A function may appear only once across all tables, since the
// coverage test rejects repeats.
std::vector<Row> AcquisitionRows() {
    return {
        CountRow<IAcquisitionManager>(FN(vexo_acq_ch_count), "GetAcqChannelCount"),
        IdRow<IAcquisitionManager>(FN(vexo_acq_ch_id), "acq_ch_", "GetAcqChannelId"),
        ActionRow<IAcquisitionManager>(FN(vexo_acq_begin), "acq_ch_", "BeginAcquire"),
        ActionRow<IAcquisitionManager>(FN(vexo_acq_end), "acq_ch_", "EndAcquire"),
        ActionRow<IAcquisitionManager>(FN(vexo_acq_abort), "acq_ch_", "AbortAcquisition"),
        // No service behind it: only the device test and the argument check apply.
        Row{.function = "vexo_acq_meta_get_tdc_info",
            .pointers = {"tdc_info_"},
            .arrange = [](kit::Script&) {},
            .call = OnContext([](vexo_ctx_t* c, Args& a) { return vexo_acq_meta_get_tdc_info(c, a.Out<int>()); }),
            .calls = {},
            .verify = [](const Args& a) { EXPECT_EQ(a.Get<int>(0), 3); }},

        Row{.function = "vexo_acq_raw_get_data",
            .on = On::Acquisition,
            .pointers = {"raw_data_ptr_", "byte_count_"},
            .arrange = [](kit::Script& s) { s.Returns("GetRawContent", std::pair<const void*, std::size_t>(g_data, 32)); },
            .call = OnAcquisition([](vexo_acq_t* acq, Args& a) {
                // The braces matter: their elements are evaluated from left to right, while the
                // order of arguments in a plain call is unspecified. Out hands out positions as it
                // is called, so the data pointer must take position 0 and the byte count position
                // 1, as in .pointers and .verify. The row has no .remove because the content is
                // read without fetching a view first.
                return Apply(vexo_acq_raw_get_data, std::tuple{acq, a.Out<const void*>(), a.Out<unsigned long long>()});
            }),
            .calls = {"GetRawContent()"},
            .verify = [](const Args& a) {
                EXPECT_EQ(a.Get<const void*>(0), g_data);
                // Four words of 8 bytes each make 32 bytes.
                EXPECT_EQ(a.Get<unsigned long long>(1), 32u);
            }},
        AcqCount(FN(vexo_acq_tpx3_get_packet_count), "packet_count_", "GetTpx3AcqPktDataImpl", "GetTpx3PacketCount",
                 std::size_t{1500}),
        AcqAddress(FN(vexo_acq_tpx3_get_packets), "packet_ptr_", "GetTpx3AcqPktDataImpl", "GetTpx3Packets"),
        AcqCount(FN(vexo_acq_tpx3_get_vec_length), "vector_length_", "GetTpx3AcqVecDataImpl", "GetTpx3VectorLength",
                 std::size_t{4096}),
        AcqAddress(FN(vexo_acq_tpx3_get_pixel_address_vec), "pixel_address_vec_ptr_", "GetTpx3AcqVecDataImpl",
                   "GetTpx3PixelAddressVector"),
        AcqAddress(FN(vexo_acq_tpx3_get_toa_vec), "toa_vec_ptr_", "GetTpx3AcqVecDataImpl", "GetTpx3ToaVector"),
        AcqAddress(FN(vexo_acq_tpx3_get_tot_vec), "tot_vec_ptr_", "GetTpx3AcqVecDataImpl", "GetTpx3TotVector"),
        AcqAddress(FN(vexo_acq_tpx3_get_itot_vec), "itot_vec_ptr_", "GetTpx3AcqVecDataImpl", "GetTpx3ItotVector"),
        AcqAddress(FN(vexo_acq_tpx3_get_event_vec), "event_vec_ptr_", "GetTpx3AcqVecDataImpl", "GetTpx3EventVector"),
        AcqCount(FN(vexo_acq_tpx3_get_binned_hitcounters_count), "hitcounters_count_", "GetTpx3AcqBinnedCtrsImpl",
                 "GetTpx3BinnedCtrsCount", std::size_t{64}),
        AcqWords(FN(vexo_acq_tpx3_get_binned_hitcounters), "hitcounters_ptr_", "GetTpx3AcqBinnedCtrsImpl",
                 "GetTpx3BinnedCtrs"),
        AcqCount(FN(vexo_acq_tpx3_get_binned_itots_count), "itots_count_", "GetTpx3AcqBinnedItotsImpl",
                 "GetTpx3BinnedItotsCount", std::size_t{65}),
        AcqWords(FN(vexo_acq_tpx3_get_binned_itots), "itots_ptr_", "GetTpx3AcqBinnedItotsImpl", "GetTpx3BinnedItots"),
        AcqCount(FN(vexo_acq_tpx_get_frame_count), "frame_count_", "GetTpx1AcqFrameDataImpl", "GetTpxFrameCount",
                 std::size_t{2}),
        AcqAddress(FN(vexo_acq_tpx_get_frames), "frame_ptr_", "GetTpx1AcqFrameDataImpl", "GetTpxFrames"),
        AcqCount(FN(vexo_acq_meta_get_shutter_rising_time_ticks), "ticks_", "GetShutterMdImpl",
                 "GetShutterRisingTimeTicks", uint64_t{0x1234'5678'9abcULL}),
        AcqAddress(FN(vexo_acq_meta_get_bin_descriptors), "bin_descr_ptr_", "GetBinningMdImpl", "GetBinDescriptors"),
        AcqCount(FN(vexo_acq_meta_get_bin_descriptor_count), "bin_descr_count_", "GetBinningMdImpl",
                 "GetBinDescriptorCount", std::size_t{12}),
        Row{.function = "vexo_acq_meta_get_tdc_toas",
            .on = On::Acquisition,
            .pointers = {"tdc_toas_"},
            .remove = MissingView(On::Acquisition, "GetTdcMdImpl"),
            .arrange = [](kit::Script& s) { s.Returns("GetTdcToas", static_cast<const uint64_t*>(g_words.data())); },
            .call = OnAcquisition([](vexo_acq_t* acq, Args& a) {
                // The index is a plain value and not a pointer, so it takes no position in Args;
                // the output stays at 0. That the 2 arrives unchanged is checked by
                // "GetTdcToas(2)" in .calls.
                return vexo_acq_meta_get_tdc_toas(acq, 2, a.Out<const uint64_t*>());
            }),
            .calls = {"GetTdcMdImpl()", "GetTdcToas(2)"},
            .verify = [](const Args& a) { EXPECT_EQ(a.Get<const uint64_t*>(0), g_words.data()); }},
        Row{.function = "vexo_acq_meta_get_tdc_toas_count",
            .on = On::Acquisition,
            .pointers = {"tdc_toas_count_"},
            .remove = MissingView(On::Acquisition, "GetTdcMdImpl"),
            .arrange = [](kit::Script& s) { s.Returns("GetTdcToasCount", uint64_t{9}); },
            .call = OnAcquisition([](vexo_acq_t* acq, Args& a) {
                // Uses index 1 where the row above uses 2, so the two rows together would expose
                // an index fixed inside the exports.
                return vexo_acq_meta_get_tdc_toas_count(acq, 1, a.Out<uint64_t>());
            }),
            .calls = {"GetTdcMdImpl()", "GetTdcToasCount(1)"},
            .verify = [](const Args& a) { EXPECT_EQ(a.Get<uint64_t>(0), 9u); }},
    };
}

}  // namespace exports_test

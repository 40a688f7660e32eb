// The acquisition exports; their contracts are in the public headers vexo/acquisition*.h. A
// control function calls IAcquisitionManager; a getter asks the delivery for one view, whose
// default getter throws UnsupportedInterface when the mode does not carry it, and writes what
// the view returns.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "vexo/acquisition.h"
#include "vexo/acquisition_metadata.h"
#include "vexo/acquisition_tpx.h"
#include "vexo/acquisition_tpx3.h"
#include "vexo_sdkcpp/acquisition.hpp"
#include "vexo_sdkcpp/call_frame.hpp"
#include "vexo_sdkcpp/callback_tables.hpp"
#include "vexo_sdkcpp/exceptions.hpp"

using vexo_sdkcpp::IAcquisitionData;
using vexo_sdkcpp::IAcquisitionManager;

namespace {

// Every delivery of the data-driven modes carries exactly this many TDC lists.
constexpr int kTdcListCount = 3;

// Outputs declared `void*` are the address of the caller's pointer variable.
void WriteAddress(void* output, const void* address) { *static_cast<const void**>(output) = address; }

// The public signatures use unsigned long long, whatever type size_t is on the platform.
unsigned long long AsCount(std::size_t count) { return static_cast<unsigned long long>(count); }

// Begin and end wait for the acquisition's threads; from one of its callbacks that thread is
// the caller's own, so they are refused there.
template <class Body>
int CallWaitingAcquisition(vexo_ctx_t* ctx, std::string_view function, const char* acq_ch_, Body&& body) noexcept {
    // The order of the checks decides which error is reported: an invalid context comes before a
    // null channel, and the callback refusal comes last, still ahead of any call to the manager.
    // As the function is noexcept, an exception that escaped the frame would end the process.
    return vexo::RunFrame(ctx, function, [&](VexoContext& c) {
        vexo_sdkcpp::IContext* implementation = vexo::GetImplementation(c);
        vexo::ThrowInvalidOperationWhenNullptr(implementation, vexo::kContextIsNotValid);
        vexo::CheckArgs({VEXO_ARG(acq_ch_)});
        if (vexo::InCallbackOf(c))
            throw vexo_sdkcpp::exception::InvalidOperation(
                "Cannot begin or end an acquisition from one of the device's callbacks");
        body(vexo::QueryInterface<IAcquisitionManager>(*implementation));
    });
}

}  // namespace

extern "C" {

// The output is assigned after the manager has answered, so a call that throws leaves *count_ as
// it was.
VEXO_API int vexo_acq_ch_count(vexo_ctx_t* ctx, int* count_) {
    return vexo::CallService<IAcquisitionManager>(ctx, __func__, {VEXO_ARG(count_)}, [&](IAcquisitionManager& acq) {
        const int count = acq.GetAcqChannelCount();
        *count_ = count;
    });
}

// The length of the view is dropped and just its data pointer is handed out. GetAcqChannelId must
// therefore return null-terminated text that outlives this call. The index is passed on unchecked.
VEXO_API int vexo_acq_ch_id(vexo_ctx_t* ctx, int index, const char** acq_ch_) {
    return vexo::CallService<IAcquisitionManager>(ctx, __func__, {VEXO_ARG(acq_ch_)}, [&](IAcquisitionManager& acq) {
        const std::string_view id = acq.GetAcqChannelId(index);
        *acq_ch_ = id.data();
    });
}

// The lambda can use acq_ch_ directly, since the helper has checked it before running the body.
VEXO_API int vexo_acq_begin(vexo_ctx_t* ctx, const char* acq_ch_) {
    return CallWaitingAcquisition(ctx, __func__, acq_ch_, [&](IAcquisitionManager& acq) { acq.BeginAcquire(acq_ch_); });
}

// Shares the helper with begin, so it is refused from a callback in the same way.
VEXO_API int vexo_acq_end(vexo_ctx_t* ctx, const char* acq_ch_) {
    return CallWaitingAcquisition(ctx, __func__, acq_ch_, [&](IAcquisitionManager& acq) { acq.EndAcquire(acq_ch_); });
}

// Takes the ordinary service path, which here adds no callback refusal, unlike begin and end.
VEXO_API int vexo_acq_abort(vexo_ctx_t* ctx, const char* acq_ch_) {
    return vexo::CallService<IAcquisitionManager>(ctx, __func__, {VEXO_ARG(acq_ch_)},
                                                  [&](IAcquisitionManager& acq) { acq.AbortAcquisition(acq_ch_); });
}

// The answer is 3, which matches the tdc indices 0, 1 and 2 of the ToA getters at the end.
VEXO_API int vexo_acq_meta_get_tdc_info(vexo_ctx_t* ctx, int* tdc_info_) {
    // A fixed property of the data format, but only meaningful for an opened device.
    return vexo::CallDevice(ctx, __func__, {VEXO_ARG(tdc_info_)},
                            [&](vexo_sdkcpp::IContext&) { *tdc_info_ = kTdcListCount; });
}

// Reads the message kept for the delivery and asks for no view, so it does not depend on the
// acquisition mode.
VEXO_API int vexo_acq_get_last_error(vexo_acq_t* acq, const char** message_) {
    return vexo::ReadLastError(acq, message_, __func__);
}

// The content comes from the delivery itself, not from a mode's view. Address and size are taken
// from one call, so the two outputs belong together.
VEXO_API int vexo_acq_raw_get_data(vexo_acq_t* acq, void* raw_data_ptr_, unsigned long long* byte_count_) {
    return vexo::CallData(acq, __func__, {VEXO_ARG(raw_data_ptr_), VEXO_ARG(byte_count_)}, [&](IAcquisitionData& data) {
        const std::pair<const void*, std::size_t> raw = data.GetRawContent();
        WriteAddress(raw_data_ptr_, raw.first);
        *byte_count_ = AsCount(raw.second);
    });
}

// The count is in packets, whereas the raw getter above reports bytes.
VEXO_API int vexo_acq_tpx3_get_packet_count(vexo_acq_t* acq, unsigned long long* packet_count_) {
    return vexo::CallData(acq, __func__, {VEXO_ARG(packet_count_)}, [&](IAcquisitionData& data) {
        const std::size_t count = data.GetTpx3AcqPktDataImpl().GetTpx3PacketCount();
        *packet_count_ = AsCount(count);
    });
}

// Hands over the provider's own address without copying the packets; their number comes from
// vexo_acq_tpx3_get_packet_count.
VEXO_API int vexo_acq_tpx3_get_packets(vexo_acq_t* acq, void* packet_ptr_) {
    return vexo::CallData(acq, __func__, {VEXO_ARG(packet_ptr_)}, [&](IAcquisitionData& data) {
        const void* packets = data.GetTpx3AcqPktDataImpl().GetTpx3Packets();
        WriteAddress(packet_ptr_, packets);
    });
}

// This is the length to use with the five column getters below, which ask the same vector view. A
// delivery that carries packets instead fails here, and the output stays unchanged.
VEXO_API int vexo_acq_tpx3_get_vec_length(vexo_acq_t* acq, unsigned long long* vector_length_) {
    return vexo::CallData(acq, __func__, {VEXO_ARG(vector_length_)}, [&](IAcquisitionData& data) {
        const std::size_t length = data.GetTpx3AcqVecDataImpl().GetTpx3VectorLength();
        *vector_length_ = AsCount(length);
    });
}

// The caller passes the address of its pointer variable, as in &column. Passing the pointer itself
// would also compile, because the parameter is void*, but the address would then be written to
// whatever it points to.
VEXO_API int vexo_acq_tpx3_get_pixel_address_vec(vexo_acq_t* acq, void* pixel_address_vec_ptr_) {
    return vexo::CallData(acq, __func__, {VEXO_ARG(pixel_address_vec_ptr_)}, [&](IAcquisitionData& data) {
        const void* column = data.GetTpx3AcqVecDataImpl().GetTpx3PixelAddressVector();
        WriteAddress(pixel_address_vec_ptr_, column);
    });
}

// The column is handed over untyped, so the compiler cannot check that the caller's pointer has
// the right element type.
VEXO_API int vexo_acq_tpx3_get_toa_vec(vexo_acq_t* acq, void* toa_vec_ptr_) {
    return vexo::CallData(acq, __func__, {VEXO_ARG(toa_vec_ptr_)}, [&](IAcquisitionData& data) {
        const void* column = data.GetTpx3AcqVecDataImpl().GetTpx3ToaVector();
        WriteAddress(toa_vec_ptr_, column);
    });
}

// The address is the one the provider returned; no copy is made that the caller would have to
// free.
VEXO_API int vexo_acq_tpx3_get_tot_vec(vexo_acq_t* acq, void* tot_vec_ptr_) {
    return vexo::CallData(acq, __func__, {VEXO_ARG(tot_vec_ptr_)}, [&](IAcquisitionData& data) {
        const void* column = data.GetTpx3AcqVecDataImpl().GetTpx3TotVector();
        WriteAddress(tot_vec_ptr_, column);
    });
}

// Each column is fetched by its own call, so a caller asks just for those it needs.
VEXO_API int vexo_acq_tpx3_get_itot_vec(vexo_acq_t* acq, void* itot_vec_ptr_) {
    return vexo::CallData(acq, __func__, {VEXO_ARG(itot_vec_ptr_)}, [&](IAcquisitionData& data) {
        const void* column = data.GetTpx3AcqVecDataImpl().GetTpx3ItotVector();
        WriteAddress(itot_vec_ptr_, column);
    });
}

// As with the other columns, the caller's pointer is written only after the provider has returned,
// so it keeps its old value on failure.
VEXO_API int vexo_acq_tpx3_get_event_vec(vexo_acq_t* acq, void* event_vec_ptr_) {
    return vexo::CallData(acq, __func__, {VEXO_ARG(event_vec_ptr_)}, [&](IAcquisitionData& data) {
        const void* column = data.GetTpx3AcqVecDataImpl().GetTpx3EventVector();
        WriteAddress(event_vec_ptr_, column);
    });
}

// Hit counters and iToT sums come from two separate views, each with its own count, so success
// with one does not imply that the other is available.
VEXO_API int vexo_acq_tpx3_get_binned_hitcounters_count(vexo_acq_t* acq, unsigned long long* hitcounters_count_) {
    return vexo::CallData(acq, __func__, {VEXO_ARG(hitcounters_count_)}, [&](IAcquisitionData& data) {
        const std::size_t count = data.GetTpx3AcqBinnedCtrsImpl().GetTpx3BinnedCtrsCount();
        *hitcounters_count_ = AsCount(count);
    });
}

// This output is a typed uint64_t**, so it is assigned directly, with the compiler checking the
// type, and does not go through WriteAddress.
VEXO_API int vexo_acq_tpx3_get_binned_hitcounters(vexo_acq_t* acq, uint64_t** hitcounters_ptr_) {
    return vexo::CallData(acq, __func__, {VEXO_ARG(hitcounters_ptr_)}, [&](IAcquisitionData& data) {
        const uint64_t* counters = data.GetTpx3AcqBinnedCtrsImpl().GetTpx3BinnedCtrs();
        // The public type is not const; the counters still belong to the delivery.
        *hitcounters_ptr_ = const_cast<uint64_t*>(counters);
    });
}

// Size the loop over the iToT sums with this count, not with that of the hit counters, which
// another view supplies.
VEXO_API int vexo_acq_tpx3_get_binned_itots_count(vexo_acq_t* acq, unsigned long long* itots_count_) {
    return vexo::CallData(acq, __func__, {VEXO_ARG(itots_count_)}, [&](IAcquisitionData& data) {
        const std::size_t count = data.GetTpx3AcqBinnedItotsImpl().GetTpx3BinnedItotsCount();
        *itots_count_ = AsCount(count);
    });
}

// The caller receives the address of the sums, not a copy, and must not free it.
VEXO_API int vexo_acq_tpx3_get_binned_itots(vexo_acq_t* acq, uint64_t** itots_ptr_) {
    return vexo::CallData(acq, __func__, {VEXO_ARG(itots_ptr_)}, [&](IAcquisitionData& data) {
        const uint64_t* sums = data.GetTpx3AcqBinnedItotsImpl().GetTpx3BinnedItots();
        // The public type is not const; the sums still belong to the delivery.
        *itots_ptr_ = const_cast<uint64_t*>(sums);
    });
}

// Frames have their own view; a delivery that does not carry it makes the call fail instead of
// reporting 0 frames.
VEXO_API int vexo_acq_tpx_get_frame_count(vexo_acq_t* acq, unsigned long long* frame_count_) {
    return vexo::CallData(acq, __func__, {VEXO_ARG(frame_count_)}, [&](IAcquisitionData& data) {
        const std::size_t count = data.GetTpx1AcqFrameDataImpl().GetTpxFrameCount();
        *frame_count_ = AsCount(count);
    });
}

// The address goes out through the same untyped output as the packets above, so it also needs the
// address of a pointer variable.
VEXO_API int vexo_acq_tpx_get_frames(vexo_acq_t* acq, void* frame_ptr_) {
    return vexo::CallData(acq, __func__, {VEXO_ARG(frame_ptr_)}, [&](IAcquisitionData& data) {
        const void* frames = data.GetTpx1AcqFrameDataImpl().GetTpxFrames();
        WriteAddress(frame_ptr_, frames);
    });
}

// The value is passed on in ticks; no conversion to a time unit happens here.
VEXO_API int vexo_acq_meta_get_shutter_rising_time_ticks(vexo_acq_t* acq, unsigned long long* ticks_) {
    return vexo::CallData(acq, __func__, {VEXO_ARG(ticks_)}, [&](IAcquisitionData& data) {
        const uint64_t ticks = data.GetShutterMdImpl().GetShutterRisingTimeTicks();
        *ticks_ = ticks;
    });
}

// The descriptors and their count come from the same binning view, so the two calls should be made
// on the same delivery.
VEXO_API int vexo_acq_meta_get_bin_descriptors(vexo_acq_t* acq, void* bin_descr_ptr_) {
    return vexo::CallData(acq, __func__, {VEXO_ARG(bin_descr_ptr_)}, [&](IAcquisitionData& data) {
        const void* descriptors = data.GetBinningMdImpl().GetBinDescriptors();
        WriteAddress(bin_descr_ptr_, descriptors);
    });
}

// Counts descriptors, not bytes, so it can bound a loop over the typed array directly.
VEXO_API int vexo_acq_meta_get_bin_descriptor_count(vexo_acq_t* acq, unsigned long long* bin_descr_count_) {
    return vexo::CallData(acq, __func__, {VEXO_ARG(bin_descr_count_)}, [&](IAcquisitionData& data) {
        const std::size_t count = data.GetBinningMdImpl().GetBinDescriptorCount();
        *bin_descr_count_ = AsCount(count);
    });
}

VEXO_API int vexo_acq_meta_get_tdc_toas(vexo_acq_t* acq, int tdc, const uint64_t** tdc_toas_) {
    // The index goes to the provider unchanged: it refuses one outside 0..2 (std::out_of_range).
    return vexo::CallData(acq, __func__, {VEXO_ARG(tdc_toas_)}, [&](IAcquisitionData& data) {
        // The length must be asked for with the same tdc, as each list has its own count. This
        // output is already const, so no cast is needed as for the binned data.
        const uint64_t* toas = data.GetTdcMdImpl().GetTdcToas(tdc);
        *tdc_toas_ = toas;
    });
}

// With tdc 3 the provider is still called; when it throws, *tdc_toas_count_ has not been written
// yet.
VEXO_API int vexo_acq_meta_get_tdc_toas_count(vexo_acq_t* acq, int tdc, uint64_t* tdc_toas_count_) {
    return vexo::CallData(acq, __func__, {VEXO_ARG(tdc_toas_count_)}, [&](IAcquisitionData& data) {
        const uint64_t count = data.GetTdcMdImpl().GetTdcToasCount(tdc);
        *tdc_toas_count_ = count;
    });
}

}  // extern "C"

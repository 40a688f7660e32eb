// The direct handlers' deliveries as a C caller reads them: through the context's callback
// table and the vexo_acq_* getters on the acquisition handle.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "packet_encoders.hpp"
#include "test_buffers.hpp"
#include "vexo/acquisition.h"
#include "vexo/acquisition_metadata.h"
#include "vexo/acquisition_tpx.h"
#include "vexo/acquisition_tpx3.h"
#include "vexo/device_context.h"
#include "vexo_pipeline/data_factories.hpp"
#include "vexo_sdkcpp/handles.hpp"

namespace {

namespace tpx3 = vexo_test::tpx3;

// Everything the C callback read, checked after the handler returned.
struct Seen {
    int calls = 0;
    std::vector<int> codes;
    std::vector<toa_tot_struct> records;
    std::vector<std::uint64_t> toaColumn;
    // A marker value: it still reads 12345 if a failing getter leaves its output alone.
    unsigned long long vectorLength = 12345;
    // Starts as a non-null pointer so that the vector test can tell a getter that wrote null from
    // one that wrote nothing.
    const void* itotColumn = &vectorLength;
    unsigned long long shutter = 0;
    std::vector<std::uint64_t> tdc0;
    const void* raw = nullptr;
    unsigned long long rawBytes = 0;
    std::string lastError;
    unsigned long long frames = 0;
};

// Makes no assertions itself: it appends the return codes in call order, and the test compares the
// whole list afterwards. Adding or moving a getter call here changes the list the test must
// expect.
void PacketCallback(vexo_acq_t* acq, void* user) {
    auto& seen = *static_cast<Seen*>(user);
    ++seen.calls;
    unsigned long long count = 0;
    const toa_tot_struct* records = nullptr;
    seen.codes.push_back(vexo_acq_tpx3_get_packet_count(acq, &count));
    seen.codes.push_back(vexo_acq_tpx3_get_packets(acq, &records));
    // Copied at once, so that the test does not depend on the handle's memory after the callback
    // returns.
    seen.records.assign(records, records + count);
    // Not a view of this mode: -2, and the output is left alone.
    seen.codes.push_back(vexo_acq_tpx3_get_vec_length(acq, &seen.vectorLength));
    const char* message = nullptr;
    // Asked right after the failing call, so the text belongs to that failure. Its own return code
    // is not added to the list.
    vexo_acq_get_last_error(acq, &message);
    seen.lastError = message;
    seen.codes.push_back(vexo_acq_meta_get_shutter_rising_time_ticks(acq, &seen.shutter));
    const std::uint64_t* toas = nullptr;
    std::uint64_t tdcCount = 0;
    seen.codes.push_back(vexo_acq_meta_get_tdc_toas(acq, 0, &toas));
    seen.codes.push_back(vexo_acq_meta_get_tdc_toas_count(acq, 0, &tdcCount));
    seen.tdc0.assign(toas, toas + tdcCount);
    // Valid TDC indices are 0 to 2, so 3 and -1 test both sides of the range; each is expected to
    // give -3.
    seen.codes.push_back(vexo_acq_meta_get_tdc_toas(acq, 3, &toas));
    seen.codes.push_back(vexo_acq_meta_get_tdc_toas_count(acq, -1, &tdcCount));
    seen.codes.push_back(vexo_acq_raw_get_data(acq, &seen.raw, &seen.rawBytes));
}

// The counterpart for the vector layout: here the column getters work and the packet count is the
// view that is refused.
void VectorCallback(vexo_acq_t* acq, void* user) {
    auto& seen = *static_cast<Seen*>(user);
    ++seen.calls;
    const std::uint64_t* toa = nullptr;
    seen.codes.push_back(vexo_acq_tpx3_get_vec_length(acq, &seen.vectorLength));
    seen.codes.push_back(vexo_acq_tpx3_get_toa_vec(acq, &toa));
    seen.toaColumn.assign(toa, toa + seen.vectorLength);
    seen.codes.push_back(vexo_acq_tpx3_get_itot_vec(acq, &seen.itotColumn));
    unsigned long long count = 0;
    // The packet view does not belong to this mode, so the expected code is -2.
    seen.codes.push_back(vexo_acq_tpx3_get_packet_count(acq, &count));
}

// Reads the frame count, then asks for the shutter time, which frame data does not offer.
void FrameCallback(vexo_acq_t* acq, void* user) {
    auto& seen = *static_cast<Seen*>(user);
    ++seen.calls;
    seen.codes.push_back(vexo_acq_tpx_get_frame_count(acq, &seen.frames));
    seen.codes.push_back(vexo_acq_meta_get_shutter_rising_time_ticks(acq, &seen.shutter));
}

class CGetters : public ::testing::Test {
protected:
    void SetUp() override { ctx = vexo_ctx_new(); }
    void TearDown() override { vexo_ctx_delete(ctx); }

    // Registers the C function for channel "1" with the fixture's Seen as user data, then fetches
    // the C++ callback that wraps it. The handlers under test thus reach the C function the way
    // the context's table calls it.
    vexo_pipeline::DataCallback Register(vexo_acq_data_func function) {
        EXPECT_EQ(vexo_acq_set_data_callback(ctx, "1", function, &seen), 0);
        return ctx->acq_callbacks.GetAcqCallbackForChannel("1");
    }

    vexo_ctx_t* ctx = nullptr;
    Seen seen;
};

TEST_F(CGetters, DataDrivenRecordsAndMetadata) {
    const auto bytes = tpx3::Stream({tpx3::TimePacket(0x100), tpx3::DdPacket(0x1234, 0x155, 0x101, 7),
                                     tpx3::TdcPacket(1, 0x102), tpx3::DdPacket(2, 3, 0x103, 4)});
    auto handler = vexo_pipeline::Tpx3DataFactory::CreateTpx3DdToaTotHandler(Register(&PacketCallback));
    auto buffer = vexo_test::MakeBuffer(bytes);
    // Noted before the move, because the buffer no longer holds the pointer afterwards; the
    // address shows later that the raw getter returns the same memory and not a copy.
    const std::byte* raw = buffer.get();
    handler->OnData(std::move(buffer), static_cast<int>(bytes.size()));
    ASSERT_EQ(seen.calls, 1);
    // In call order: count and packets succeed, the vector length is refused with -2, the shutter
    // time and both reads of TDC 0 succeed, the indices 3 and -1 give -3, and the raw data
    // succeeds.
    EXPECT_EQ(seen.codes, (std::vector<int>{0, 0, -2, 0, 0, 0, -3, -3, 0}));
    EXPECT_EQ(seen.lastError, "Cannot query interface");
    EXPECT_EQ(seen.vectorLength, 12345u);
    ASSERT_EQ(seen.records.size(), 2u);
    EXPECT_EQ(seen.records[0].address, 0x1234u);
    EXPECT_EQ(seen.records[0].tot, 0x155u);
    // A full time is the coarse time shifted left by four bits with the fine value in the low
    // bits: 0x101 and 7 give 0x1017. The shutter start and TDC stamps have zero low bits, so 0x100
    // becomes 0x1000.
    EXPECT_EQ(seen.records[0].toa, (0x101u << 4) | 7u);
    EXPECT_EQ(seen.records[1].toa, (0x103u << 4) | 4u);
    EXPECT_EQ(seen.shutter, 0x1000u);
    // The packet was encoded with TDC number 1 and is read back at index 0.
    EXPECT_EQ(seen.tdc0, (std::vector<std::uint64_t>{0x102u << 4}));
    EXPECT_EQ(seen.raw, raw);
    EXPECT_EQ(seen.rawBytes, bytes.size());
}

TEST_F(CGetters, DataDrivenVectors) {
    const auto bytes = tpx3::Stream({tpx3::TimePacket(0x100), tpx3::DdPacket(1, 2, 0x101, 7)});
    auto handler = vexo_pipeline::Tpx3DataFactory::CreateTpx3DdToaTotVecHandler(Register(&VectorCallback));
    handler->OnData(vexo_test::MakeBuffer(bytes), static_cast<int>(bytes.size()));
    ASSERT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.codes, (std::vector<int>{0, 0, 0, -2}));
    EXPECT_EQ(seen.toaColumn, (std::vector<std::uint64_t>{(0x101u << 4) | 7u}));
    // This mode has no itot column: the getter succeeds and overwrites the marker pointer with
    // null.
    EXPECT_EQ(seen.itotColumn, nullptr);
}

TEST_F(CGetters, TimepixFrames) {
    // Two frames of 131,072 bytes each. The handler gets a plain pointer, so the vector keeps
    // ownership and must outlive the call.
    std::vector<std::byte> frames(262'144);
    auto handler = vexo_pipeline::TpxDataFactory::CreateTpxSeqCountingHandler(Register(&FrameCallback));
    handler->OnData(frames.data(), static_cast<int>(frames.size()));
    ASSERT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.codes, (std::vector<int>{0, -2}));
    EXPECT_EQ(seen.frames, 2u);
}

}  // namespace
